// The V3D cube loader: a 43-byte header, then the voxels either raw or in the packed form, a byte
// code of literal, difference and repeat runs (see docs/formats/v3d.md).
#include "detail/cube-loaders.hh"
#include "vorn/streambuf.hh"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vorn {
namespace {

// The header is 24 key bytes, an 'L', a two-byte voxel type and the sizes at offsets 27, 31 and
// 35. Its last four bytes, 39 to 42, are read but not looked at. The voxel data starts right after
// it, so this is also the position do_load seeks to.
constexpr std::size_t header_size = 43;
// Each key is 24 characters, and the constructor compares exactly these, leaving out the
// terminating zero, which the file does not hold.
constexpr char raw_key[] = "raw_image_stack_by_zqorl";
constexpr char packed_key[] = "v3d_volume_pkbitdf_encod";

std::uint32_t get_le32(const unsigned char* p)
{
    // Each byte is widened before its shift, since a plain int could overflow at << 24. The bytes
    // 10 27 00 00 (hex) give 0x2710, which is 10000.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// The constructor checks the header and fixes type and sizes; do_load then seeks back past the
// header and reads the body. For a packed body, load_packed asks decode_chunk for one run at a
// time and spreads it over rows, while get and fill supply the bytes through _inbuf. Runs know
// nothing of rows, so one may end in the middle of a row or reach into the next.
class V3dLoader final : public cube_loader {
public:
    V3dLoader(Streambuf& file, bool packed);

private:
    void do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride) override;
    void load_raw(char* buf, std::uint64_t ystride, std::uint64_t zstride);
    void load_packed(char* buf, std::uint64_t ystride, std::uint64_t zstride);
    bool more_to_read();

    // Buffered input of the packed body.
    bool fill();
    bool get(unsigned char* out, std::size_t n);
    bool decode_chunk(); // false: the stream ended where a control byte belongs
    [[noreturn]] void extract_failed(std::uint64_t control_pos);

    bool _packed;
    // The latest voxel value, which the first step of a difference run is added to. It starts
    // negative because such a run has nothing to build on before a literal or repeat run, and
    // decode_chunk refuses it while this is below zero.
    std::int32_t _last = -1;
    std::string _outbuf;      // room for the longest run (256 bytes)
    std::size_t _out_len = 0; // bytes of _outbuf the current run holds
    std::string _inbuf;
    std::size_t _in_pos = 0;    // next byte of _inbuf
    std::uint64_t _in_base = 0; // stream position of _inbuf[0]
    std::uint64_t _total = 0;   // bytes decoded by all chunks so far
};

V3dLoader::V3dLoader(Streambuf& file, bool packed) : cube_loader(file), _packed(packed)
{
    unsigned char h[header_size];
    if (_file.sgetn(reinterpret_cast<char*>(h), header_size) != header_size)
        throw std::runtime_error("failed to read file header");
    // The key must be the one for the caller's choice of packed or raw; the body's form is not
    // detected from the file.
    if (std::memcmp(h, packed ? packed_key : raw_key, 24) != 0 || h[24] != 'L')
        throw std::runtime_error("wrong file header");
    unsigned code = h[25] | unsigned{h[26]} << 8;
    cube_type type;
    if (code == 1)
        type = cube_type::u8;
    else if (code == 2)
        type = cube_type::u16;
    else
        throw std::runtime_error("wrong type");
    set_info(type, {get_le32(h + 27), get_le32(h + 31), get_le32(h + 35)});
}

// Peeks without consuming, so it can be asked at any point where the stream itself, not _inbuf, is
// the source.
bool V3dLoader::more_to_read()
{
    using traits = std::char_traits<char>;
    return !traits::eq_int_type(_file.sgetc(), traits::eof());
}

void V3dLoader::do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    // The seek makes a load independent of where the constructor or an earlier load left the
    // stream.
    if (_file.pubseekpos(header_size, std::ios::in) != std::streampos(header_size))
        throw std::runtime_error("failed to seek");
    if (_packed)
        load_packed(buf, ystride, zstride);
    else
        load_raw(buf, ystride, zstride);
}

void V3dLoader::load_raw(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    // Rows are contiguous in the file but may be spaced apart in buf, so each is read on its own
    // to its place by ystride and zstride.
    auto row = static_cast<std::streamsize>(std::uint64_t{_sizes[0]} * voxel_bytes(_type));
    for (std::uint32_t z = 0; z < (no_voxels() ? 0 : _sizes[2]); ++z)
        for (std::uint32_t y = 0; y < _sizes[1]; ++y)
            if (_file.sgetn(buf + z * zstride + y * ystride, row) != row)
                throw std::runtime_error("failed to read stride");
    // A body longer than the sizes promise is refused just like a short one.
    if (more_to_read())
        throw std::runtime_error("more to read");
}

bool V3dLoader::fill()
{
    // Must run before _inbuf is replaced: it adds the size of the old block, so that _in_base +
    // _in_pos stays the true stream position. The whole old block counts as consumed, hence fill
    // may be called only when _in_pos has reached its end.
    _in_base += _inbuf.size();
    _inbuf.resize(1 << 16);
    auto n = _file.sgetn(_inbuf.data(), static_cast<std::streamsize>(_inbuf.size()));
    // A short read shrinks the buffer to what arrived. At the end of the stream it becomes empty,
    // which is what the return value reports.
    _inbuf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    _in_pos = 0;
    return !_inbuf.empty();
}

bool V3dLoader::get(unsigned char* out, std::size_t n)
{
    // The common case, with all n bytes in the buffer. The loop below serves a run that straddles
    // two blocks. When it returns false some bytes may already be consumed, so the caller cannot
    // try again.
    if (_inbuf.size() - _in_pos >= n) {
        std::memcpy(out, _inbuf.data() + _in_pos, n);
        _in_pos += n;
        return true;
    }
    while (n > 0) {
        if (_in_pos == _inbuf.size() && !fill())
            return false;
        std::size_t k = std::min(n, _inbuf.size() - _in_pos);
        std::memcpy(out, _inbuf.data() + _in_pos, k);
        _in_pos += k;
        out += k;
        n -= k;
    }
    return true;
}

void V3dLoader::extract_failed(std::uint64_t control_pos)
{
    // The first number is the position of the control byte in the file. The second is where the
    // run's output would start in a raw file, counting the finished runs only.
    std::fprintf(stderr, "failed: %06zx:%06zx %04x\n", static_cast<std::size_t>(control_pos),
                 static_cast<std::size_t>(_total + header_size), static_cast<unsigned>(_last));
    throw std::logic_error("failed to extract");
}

bool V3dLoader::decode_chunk()
{
    unsigned char c;
    // Only here is the end of the stream a normal outcome; once a control byte is read, missing
    // data is an error.
    if (_in_pos == _inbuf.size() && !fill())
        return false;
    std::uint64_t control_pos = _in_base + _in_pos;
    c = static_cast<unsigned char>(_inbuf[_in_pos++]);
    unsigned char data[128];
    // No run comes near this size: the longest, a u8 repeat or a u16 difference run, makes 128
    // bytes.
    _outbuf.resize(256);
    char* out = _outbuf.data();
    std::size_t len = 0;
    if (_type == cube_type::u8) {
        // u8 control bytes: 0 to 32 announce 1 to 33 literal bytes, 33 to 127 announce 1 to 95
        // differences of two bits, and 128 to 255 repeat one byte 1 to 128 times.
        if (c <= 32) {
            std::size_t n = c + 1u;
            if (!get(data, n))
                extract_failed(control_pos);
            std::memcpy(out, data, n);
            len = n;
            _last = data[n - 1];
        } else if (c <= 127) {
            std::size_t n = c - 32u;
            // Rounds the bits up to whole bytes: 5 differences take 10 bits, so (10 + 7) / 8 = 2
            // bytes.
            if (_last < 0 || !get(data, (2 * n + 7) / 8))
                extract_failed(control_pos);
            static constexpr int step[4] = {0, 1, 2, -1};
            for (std::size_t k = 0; k < n; ++k) {
                // The lowest two bits come first. With _last at 10, the byte 0x39 holds the codes
                // 1, 2, 3, 0 and yields 11, 13, 12, 12.
                _last += step[(data[k / 4] >> (2 * (k % 4))) & 3];
                out[len++] = static_cast<char>(_last & 0xff);
            }
        } else {
            if (!get(data, 1))
                extract_failed(control_pos);
            len = (c & 127u) + 1u;
            std::memset(out, data[0], len);
            _last = data[0];
        }
    } else {
        auto put16 = [&](unsigned v) {
            std::uint16_t w = static_cast<std::uint16_t>(v);
            std::memcpy(out + len, &w, 2);
            len += 2;
        };
        // u16 control bytes: 0 to 31 announce 1 to 32 literal voxels, 32 to 95 announce 1 to 64
        // differences of three bits, and 224 to 255 repeat one voxel 2 to 33 times. The values 96
        // to 223 are refused.
        if (c <= 31) {
            std::size_t n = c + 1u;
            if (!get(data, 2 * n))
                extract_failed(control_pos);
            for (std::size_t k = 0; k < n; ++k)
                put16(data[2 * k] | unsigned{data[2 * k + 1]} << 8);
            _last = data[2 * n - 2] | std::int32_t{data[2 * n - 1]} << 8;
        } else if (c <= 95) {
            std::size_t n = c - 31u;
            if (_last < 0 || !get(data, (3 * n + 7) / 8))
                extract_failed(control_pos);
            static constexpr int step[8] = {0, 1, 2, 3, 4, -1, -2, -3};
            for (std::size_t k = 0; k < n; ++k) {
                std::size_t bit = 3 * k;
                // Unlike the u8 codes, these run from the highest bit down and can cross a byte
                // boundary, so two bytes are joined and the code cut out. For k = 2 the code
                // starts at bit 6 and the shift is 7, taking two bits of the first byte and one of
                // the second. Past the run's last byte a zero stands in, so that bytes get did not
                // fill are not used.
                unsigned pair = unsigned{data[bit / 8]} << 8 |
                                (bit / 8 + 1 < (3 * n + 7) / 8 ? data[bit / 8 + 1] : 0u);
                unsigned code = (pair >> (13 - bit % 8)) & 7;
                _last += step[code];
                put16(static_cast<unsigned>(_last) & 0xffff);
            }
        } else if (c >= 224) {
            if (!get(data, 2))
                extract_failed(control_pos);
            unsigned v = data[0] | unsigned{data[1]} << 8;
            for (unsigned k = 0; k < (c & 31u) + 2u; ++k)
                put16(v);
            _last = static_cast<std::int32_t>(v);
        } else {
            extract_failed(control_pos);
        }
    }
    _out_len = len;
    _total += len;
    return true;
}

void V3dLoader::load_packed(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    // The do_load seek has moved the stream, so bytes buffered by an earlier load no longer belong
    // to it.
    _inbuf.clear();
    _in_pos = 0;
    _in_base = header_size;
    _total = 0;
    _out_len = 0;
    std::size_t out_pos = 0;
    const std::size_t row = std::size_t{_sizes[0]} * voxel_bytes(_type);
    for (std::uint32_t z = 0; z < (no_voxels() ? 0 : _sizes[2]); ++z)
        for (std::uint32_t y = 0; y < _sizes[1]; ++y) {
            char* dst = buf + z * zstride + y * ystride;
            std::size_t need = row;
            while (need > 0) {
                // out_pos and _out_len outlive a row, so what is left of a run goes on into the
                // next row before another one is decoded.
                if (out_pos == _out_len) {
                    if (!decode_chunk()) {
                        std::fprintf(stderr, "premature eof\n");
                        throw std::runtime_error("premature eof");
                    }
                    out_pos = 0;
                }
                std::size_t k = std::min(need, _out_len - out_pos);
                std::memcpy(dst, _outbuf.data() + out_pos, k);
                out_pos += k;
                dst += k;
                need -= k;
            }
        }
    // Unread input can sit in _inbuf or still in the stream, so both are checked.
    if (_in_pos < _inbuf.size() || more_to_read())
        throw std::runtime_error("more to read");
    std::uint64_t expected = std::uint64_t{_sizes[0]} * _sizes[1] * _sizes[2] * voxel_bytes(_type);
    // Catches a last run that reaches beyond the last voxel. For 5 u8 voxels, a repeat run of 8
    // fills the row but leaves _total at 8, not 5.
    if (_total != expected) {
        std::fprintf(stderr, "total: %zd!=%zd\n", static_cast<std::size_t>(_total),
                     static_cast<std::size_t>(expected));
        throw std::runtime_error("raw size not correct");
    }
}

} // namespace

std::unique_ptr<cube_loader> make_v3d_loader(Streambuf& file, bool packed)
{
    return std::make_unique<V3dLoader>(file, packed);
}

} // namespace vorn
