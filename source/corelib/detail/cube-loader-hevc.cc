// The HEVC cube loader: an H.265 elementary stream in Annex B form, one picture per z-slice,
// more than 8 bits per sample. The whole stream is decoded when the loader is made; the luma
// planes are kept as 16-bit little-endian samples until they are loaded.
#include "detail/cube-loaders.hh"
#include "detail/hevc-decoder.hh"
#include "vorn/error.hh"
#include "vorn/streambuf.hh"

#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace vorn {
namespace {

[[noreturn]] void undecodable(const char* what)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

// The constructor does all reading and decoding, so do_load copies from _planes and does not touch
// the stream.
class HevcLoader final : public cube_loader {
public:
    explicit HevcLoader(Streambuf& file);

private:
    void do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride) override;
    void read_nal_units(std::vector<std::uint8_t>& bytes,
                        std::vector<std::span<const std::uint8_t>>& units);
    void write_plane(const hevc::picture& p);

    bool _decoded = false;
    std::mutex _decoder_lock;
    // One entry per picture, in the order the decoder delivers them; the index is the z position.
    // Rows are packed without padding, two bytes per sample.
    std::vector<std::vector<std::uint8_t>> _planes;
    std::uint64_t _plane_width = 0, _plane_height = 0;
};

// The spans put into units point into bytes, so bytes must stay alive and unchanged until decoding
// is over.
void HevcLoader::read_nal_units(std::vector<std::uint8_t>& bytes,
                                std::vector<std::span<const std::uint8_t>>& units)
{
    constexpr std::size_t chunk = 1 << 20;
    for (;;) {
        auto old = bytes.size();
        if (old > max_cube_bytes)
            undecodable("HEVC stream too large");
        // Grows by a full chunk, then shrinks to what arrived. A stream of 2.5 MiB takes three
        // reads, the last one short; one of exactly 2 MiB needs a third read that returns nothing.
        // An error result counts as zero bytes.
        bytes.resize(old + chunk);
        auto got = _file.sgetn(reinterpret_cast<char*>(bytes.data() + old), chunk);
        bytes.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got < static_cast<std::streamsize>(chunk))
            break;
    }
    for (auto u : hevc::split_annex_b(bytes))
        if (!u.empty() && hevc::nal_type(u) != hevc::nal_eos)
            units.push_back(u);
}

void HevcLoader::write_plane(const hevc::picture& p)
{
    if (p.luma_bits <= 8)
        undecodable("not 16bit");
    if (p.field)
        undecodable("field-coded HEVC pictures");
    // The first picture fixes the plane size. do_load uses that one size for every plane, so a
    // picture of another size has to be refused.
    if (_planes.empty()) {
        _plane_width = p.width;
        _plane_height = p.height;
    } else if (p.width != _plane_width || p.height != _plane_height) {
        undecodable("HEVC pictures of different sizes");
    }
    // Luma only: the chroma planes of a stream that has them are not part of the cube.
    std::vector<std::uint8_t> plane(2 * std::size_t{p.width} * p.height);
    // The source rows may be padded up to luma_stride; the copy drops the padding. A width of 1920
    // gives rows of 3840 bytes.
    const std::size_t row = 2 * std::size_t{p.width};
    for (unsigned y = 0; y < p.height; ++y)
        std::memcpy(plane.data() + y * row, p.luma + y * p.luma_stride, row);
    _planes.push_back(std::move(plane));
}

HevcLoader::HevcLoader(Streambuf& file) : cube_loader(file)
{
    std::vector<std::uint8_t> bytes;
    std::vector<std::span<const std::uint8_t>> units;
    read_nal_units(bytes, units);
    if (units.empty())
        undecodable("empty HEVC stream");
    std::unique_ptr<hevc::decoder> dec;
    {
        std::lock_guard lock(_decoder_lock);
        dec = std::make_unique<hevc::decoder>();
    }
    dec->decode(units, [this](const hevc::picture& p) { write_plane(p); });
    {
        std::lock_guard lock(_decoder_lock);
        dec.reset();
    }
    if (_planes.empty())
        undecodable("no HEVC picture");
    // Cube sizes are 32-bit. Without this check the casts below would cut a larger value, turning
    // 2^32 into 0.
    if (_planes.size() > 0xffffffffu || _plane_width > 0xffffffffu || _plane_height > 0xffffffffu)
        undecodable("HEVC cube too large");
    _decoded = true;
    set_info(cube_type::u16,
             {static_cast<std::uint32_t>(_plane_width), static_cast<std::uint32_t>(_plane_height),
              static_cast<std::uint32_t>(_planes.size())});
}

void HevcLoader::do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    if (!_decoded)
        return;
    // Source rows are packed while the target uses the caller's strides in bytes. For a width of
    // 4, row 2 starts at byte 16 of its plane and goes to 2 * ystride within the slice.
    const std::size_t row = 2 * _plane_width;
    for (std::size_t s = 0; s < _planes.size(); ++s)
        for (std::uint64_t r = 0; r < _plane_height; ++r)
            std::memcpy(buf + s * zstride + r * ystride, _planes[s].data() + r * row, row);
}

} // namespace

std::unique_ptr<cube_loader> make_hevc_loader(Streambuf& file)
{
    return std::make_unique<HevcLoader>(file);
}

} // namespace vorn
