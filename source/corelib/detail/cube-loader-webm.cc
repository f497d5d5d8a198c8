// The WebM cube loader: one VP9 video track whose frames are the cube's z-slices. 8-bit
// video gives u8 voxels; high bit depth video gives u16 voxels, expanded from 12-bit codes
// back to 16 bits when the file carries the tag "Vorn16to12". Only the luma plane is read.
#include "detail/cube-loaders.hh"
#include "detail/vp9-decoder.hh"
#include "vorn/error.hh"
#include "vorn/mkv-reader.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"

#include <array>
#include <cstring>
#include <system_error>
#include <vector>

namespace vorn {
namespace {

// For files that were read correctly but whose content this loader cannot take; a failed frame
// read goes through throw_runtime_error instead.
[[noreturn]] void unusable(const char* what)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

// The inverse of the 16-to-12-bit companding: codes below 1024 are the value itself; above,
// a code holds a 3-bit exponent and a 9-bit mantissa.
std::uint16_t expand_code(unsigned v)
{
    if (v < 1024)
        return static_cast<std::uint16_t>(v);
    // 0x400 restores the leading bit and the low 1 adds half a mantissa step, which puts the
    // result in the middle of the values sharing the code. Code 1024 gives 1025 << 0 = 1025, code
    // 1536 gives 1025 << 1 = 2050, and the highest, 4095, gives 2047 << 5 = 65504.
    return static_cast<std::uint16_t>((((2 * v) & 0x3FE) | 0x401) << (v / 512 - 2));
}

const std::array<std::uint16_t, 4096>& expand_table()
{
    // Filled once, on first use, with an entry for every 12-bit code; the language makes this
    // initialisation of a local static thread-safe.
    static const auto table = [] {
        std::array<std::uint16_t, 4096> t;
        for (unsigned v = 0; v < t.size(); ++v)
            t[v] = expand_code(v);
        return t;
    }();
    return table;
}

// The constructor pulls all compressed frames of the track into memory and decodes the first one
// to learn the voxel type. do_load then works from _frames alone and does not go back to the file,
// at the price of holding the whole compressed track for the life of the loader.
class WebmLoader final : public cube_loader {
public:
    explicit WebmLoader(Streambuf& file);

private:
    void do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride) override;
    cube_type check_image(const vpx_image_t* img) const;
    void write_slice(const unsigned char* src, std::size_t src_stride, char* dst,
                     std::uint64_t ystride) const;

    mkv::streambuf_reader _reader;
    // Luma of the first image, with its rows packed without padding.
    std::vector<unsigned char> _first;
    std::vector<std::vector<unsigned char>> _frames;
    // Set as the constructor's last step; do_load insists on it.
    bool _ok = false;
    bool _vp9 = false;
    bool _companded = false;
    unsigned _width = 0, _height = 0;
    vpx_img_fmt_t _format = VPX_IMG_FMT_NONE;
};

cube_type WebmLoader::check_image(const vpx_image_t* img) const
{
    cube_type type = cube_type::unknown;
    if (img->fmt == VPX_IMG_FMT_I420)
        type = cube_type::u8;
    else if (img->fmt == VPX_IMG_FMT_I42016)
        type = cube_type::u16;
    // A size mismatch is reported as unknown too, so that one comparison with the expected type
    // covers both size and format.
    return img->d_w == _width && img->d_h == _height ? type : cube_type::unknown;
}

WebmLoader::WebmLoader(Streambuf& file) : cube_loader(file), _reader(file)
{
    long long pos = 0;
    mkv::ebml_header header;
    header.parse(_reader, pos);
    auto segment = mkv::segment::create(_reader, pos);
    segment->load();

    // The presence of the tag is enough; its value is not looked at.
    for (const auto& tag : segment->tags())
        for (const auto& st : tag.simple_tags)
            if (st.name == "Vorn16to12")
                _companded = true;

    const mkv::track* video = nullptr;
    for (const auto& t : segment->tracks())
        if (t.type == 1 && t.codec_id == "V_VP9") {
            video = &t;
            _vp9 = true;
            break;
        }
    if (!video)
        unusable("no VP9 video track");

    for (const auto& cluster : segment->clusters())
        for (const auto& block : cluster.entries) {
            if (block.track_number != video->number)
                continue;
            // A block can carry several frames through lacing, and each becomes a slice of its
            // own.
            for (const auto& f : block.frames) {
                std::vector<unsigned char> bytes(static_cast<std::size_t>(f.len));
                if (f.read(_reader, bytes.data()) != 0)
                    throw_runtime_error("Failed to read frame.");
                _frames.push_back(std::move(bytes));
            }
        }
    // Has to come before the first frame is decoded below, which takes _frames[0] for granted.
    if (_frames.empty())
        unusable("no frame");
    // The number of frames becomes the cube's 32-bit z size.
    if (_frames.size() > 0xffffffffu)
        unusable("too many frames");

    const auto& v = video->video;
    // VP9 stores width and height minus one in 16 bits, so 65536 is the largest side it can
    // express. The check also makes the casts to unsigned below lossless.
    if (v.pixel_width == 0 || v.pixel_height == 0 || v.pixel_width > 65536 ||
        v.pixel_height > 65536)
        unusable("bad frame size");
    _width = static_cast<unsigned>(v.pixel_width);
    _height = static_cast<unsigned>(v.pixel_height);

    vp9_decoder dec(_width, _height);
    dec.decode(_frames[0].data(), _frames[0].size());
    vpx_image_t* img = dec.next_image();
    if (!img)
        unusable("no image in the first frame");
    // Tested ahead of check_image, which would fold a wrong size into unknown; after this, unknown
    // can only mean the format.
    if (img->d_w != _width || img->d_h != _height)
        unusable("first image differs in size from the track header");
    cube_type type = check_image(img);
    if (type == cube_type::unknown)
        unusable("unsupported image format");
    _format = img->fmt;
    std::size_t row = std::size_t{_width} * voxel_bytes(type);
    _first.resize(row * _height);
    // The decoder's rows may be padded to stride[0], so they are copied one by one. The copy must
    // be made before dec.close(), because the image memory belongs to the decoder.
    for (unsigned y = 0; y < _height; ++y)
        std::memcpy(_first.data() + y * row, img->planes[0] + std::size_t{y} * img->stride[0], row);
    dec.close();
    set_info(type, {_width, _height, static_cast<std::uint32_t>(_frames.size())});
    _ok = true;
}

void WebmLoader::write_slice(const unsigned char* src, std::size_t src_stride, char* dst,
                             std::uint64_t ystride) const
{
    for (unsigned y = 0; y < _height; ++y) {
        const unsigned char* s = src + y * src_stride;
        char* d = dst + y * ystride;
        // u8 voxels, and u16 voxels without the tag, are stored as decoded; only tagged u16 video
        // goes through the table.
        if (_type == cube_type::u8 || !_companded) {
            std::memcpy(d, s, std::size_t{_width} * voxel_bytes(_type));
            continue;
        }
        const auto& table = expand_table();
        for (unsigned x = 0; x < _width; ++x) {
            std::uint16_t code;
            // memcpy because neither byte pointer is known to be aligned for 16-bit access.
            std::memcpy(&code, s + 2 * x, 2);
            // The mask keeps the index within the table's 4096 entries whatever the decoded sample
            // holds.
            std::uint16_t value = table[code & 0xfff];
            std::memcpy(d + 2 * x, &value, 2);
        }
    }
}

void WebmLoader::do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    vorn_assert(_ok);
    const std::size_t row = std::size_t{_width} * voxel_bytes(_type);
    write_slice(_first.data(), row, buf, ystride);

    print("i ", 0, ", ", _frames.size());
    // Decoding starts over from frame 0 with a new decoder, since later VP9 frames are predicted
    // from earlier ones.
    vp9_decoder dec(_width, _height);
    std::uint64_t k = 0;
    // Drains the images the decoder has ready and tells whether there were any. k runs on across
    // calls, so images are numbered by output order and not by the frame that produced them.
    auto take = [&] {
        bool any = false;
        while (vpx_image_t* img = dec.next_image()) {
            any = true;
            // Every image must match the first, or rows would be read past its planes.
            if (img->fmt != _format || check_image(img) != _type)
                throw_runtime_error("Image ", k, " differs from the first in size or format.");
            // Images beyond the z size are counted but not written, which keeps the writes inside
            // buf.
            if (k < _sizes[2])
                write_slice(img->planes[0], static_cast<std::size_t>(img->stride[0]),
                            buf + k * zstride, ystride);
            ++k;
        }
        return any;
    };
    bool last = false;
    for (const auto& f : _frames) {
        dec.decode(f.data(), f.size());
        last = take();
    }
    // Flushing is repeated until a round brings out no further image.
    while (last) {
        dec.flush();
        last = take();
    }
    dec.close();
    // A frame need not yield an image, so the count is checked at the end; otherwise trailing
    // slices would be left unfilled without notice.
    if (k < _sizes[2])
        throw_runtime_error("Only ", k, " images for ", _sizes[2], " frames.");
}

} // namespace

std::unique_ptr<cube_loader> make_webm_loader(Streambuf& file)
{
    return std::make_unique<WebmLoader>(file);
}

} // namespace vorn
