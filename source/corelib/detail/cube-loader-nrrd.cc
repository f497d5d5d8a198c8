// The NRRD cube loader: a text header of "field: value" lines ended by an empty line, then the
// voxels, raw or as one gzip stream.
#include "detail/cube-loaders.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace vorn {
namespace {

// For a header that cannot be accepted; stream_fault is for a seek or read that fails. The
// different error codes let a caller tell the two apart.
[[noreturn]] void header_fault(const char* what)
{
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), what);
}

[[noreturn]] void stream_fault(const char* what)
{
    throw std::system_error(std::make_error_code(std::io_errc::stream), what);
}

// Header lines longer than this are refused rather than read into memory without end.
constexpr std::size_t max_header_line = 1 << 16;

// The fixed list does not depend on the locale. Since '\r' is in it, one at the end of a value is
// trimmed by normalize.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims the value and collapses every inner run of white space to one blank.
std::string normalize(std::string_view v)
{
    std::string out;
    bool gap = false;
    for (char c : v) {
        if (is_space(c)) {
            // White space before the first character leaves gap false, and a gap at the end is
            // never written because no character follows it. "  unsigned \t short " becomes
            // "unsigned short".
            gap = !out.empty();
            continue;
        }
        if (gap)
            out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

// The match is exact and case-sensitive. The names in the table have single blanks, so the value
// must have gone through normalize first.
cube_type parse_type(const std::string& v)
{
    struct row {
        const char* name;
        cube_type type;
    };
    static constexpr row table[] = {
        {"int8", cube_type::i8},
        {"int8_t", cube_type::i8},
        {"signed char", cube_type::i8},
        {"uchar", cube_type::u8},
        {"uint8", cube_type::u8},
        {"uint8_t", cube_type::u8},
        {"unsigned char", cube_type::u8},
        {"short", cube_type::i16},
        {"short int", cube_type::i16},
        {"signed short", cube_type::i16},
        {"signed short int", cube_type::i16},
        {"int16", cube_type::i16},
        {"int16_t", cube_type::i16},
        {"ushort", cube_type::u16},
        {"unsigned short", cube_type::u16},
        {"unsigned short int", cube_type::u16},
        {"uint16", cube_type::u16},
        {"uint16_t", cube_type::u16},
        {"int", cube_type::i32},
        {"signed int", cube_type::i32},
        {"int32", cube_type::i32},
        {"int32_t", cube_type::i32},
        {"uint", cube_type::u32},
        {"unsigned int", cube_type::u32},
        {"uint32", cube_type::u32},
        {"uint32_t", cube_type::u32},
        {"longlong", cube_type::i64},
        {"long long", cube_type::i64},
        {"long long int", cube_type::i64},
        {"signed long long", cube_type::i64},
        {"signed long long int", cube_type::i64},
        {"int64", cube_type::i64},
        {"int64_t", cube_type::i64},
        {"ulonglong", cube_type::u64},
        {"unsigned long long", cube_type::u64},
        {"unsigned long long int", cube_type::u64},
        {"uint64", cube_type::u64},
        {"uint64_t", cube_type::u64},
        {"float", cube_type::f32},
        {"double", cube_type::f64},
    };
    for (const auto& r : table)
        if (v == r.name)
            return r.type;
    // Relies on header_fault being [[noreturn]]: the function has no value to return for an
    // unknown name.
    header_fault("wrong type");
}

class NrrdLoader final : public cube_loader {
public:
    explicit NrrdLoader(Streambuf& file);

private:
    void do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride) override;
    bool read_line(std::string& line);
    void parse_sizes(const std::string& v);

    // Position of the first byte after the header's empty line. do_load seeks here, so it can be
    // called more than once.
    std::uint64_t _data_offset = 0;
    // Zero means that no "dimension:" line has been read yet; once set it is 1, 2 or 3.
    std::uint64_t _dimension = 0;
    bool _gzip = false;
    // Stays true when the header has no "endian:" line, and then the voxels are stored as they are
    // read.
    bool _little_endian = true;
    std::array<std::uint32_t, 3> _header_sizes{0, 0, 0};
};

// Reads one line without its '\n'; false at the end of the data before any byte of a line.
bool NrrdLoader::read_line(std::string& line)
{
    line.clear();
    using traits = std::char_traits<char>;
    for (;;) {
        auto c = _file.sbumpc();
        // A last line without '\n' still counts as a line. Only an end of data with nothing
        // collected returns false.
        if (traits::eq_int_type(c, traits::eof()))
            return !line.empty();
        if (traits::to_char_type(c) == '\n')
            return true;
        // Tested after the '\n' check and before the append, so a line of exactly 65536 characters
        // is still accepted.
        if (line.size() >= max_header_line)
            header_fault("wrong header");
        line += traits::to_char_type(c);
    }
}

// With a dimension of 3, "512 512 40" gives {512, 512, 40}; with 2, "512 512" gives {512, 512, 1}.
// The value must be normalized, because exactly one blank is accepted between numbers.
void NrrdLoader::parse_sizes(const std::string& v)
{
    // Numbers are refused until the dimension is known, so "dimension:" has to come before a
    // "sizes:" line that holds any.
    if (_dimension == 0) {
        if (!v.empty())
            header_fault("wrong sizes");
        _header_sizes = {1, 1, 1};
        return;
    }
    std::array<std::uint32_t, 3> sizes{1, 1, 1};
    std::size_t i = 0, count = 0;
    while (i < v.size()) {
        // Besides refusing extra numbers, this keeps count below 3 when sizes is written, since
        // the dimension is at most 3.
        if (count == _dimension)
            header_fault("wrong sizes");
        if (count > 0) {
            if (v[i] != ' ')
                header_fault("wrong sizes");
            ++i;
        }
        std::size_t start = i;
        // A sign would make a size negative, which no cube can have.
        std::uint64_t n = 0;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
            n = n * 10 + static_cast<unsigned>(v[i] - '0');
            // Checking after every digit keeps n far below the 64-bit limit, so the multiplication
            // cannot wrap. 2147483647 passes and 2147483648 is refused at its last digit. Zero is
            // accepted and makes a cube without voxels.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                header_fault("wrong sizes");
            ++i;
        }
        if (i == start)
            header_fault("wrong sizes");
        sizes[count++] = static_cast<std::uint32_t>(n);
    }
    if (count != _dimension)
        header_fault("wrong sizes");
    // The member is written only after the whole value has been accepted.
    _header_sizes = sizes;
}

NrrdLoader::NrrdLoader(Streambuf& file) : cube_loader(file)
{
    std::string line;
    if (!read_line(line))
        header_fault("no header");
    // Only the first four characters are compared; the rest of the line is not examined. A line
    // shorter than that fails as well.
    if (line.compare(0, 4, "NRRD") != 0)
        header_fault("wrong header");
    bool have_sizes = false, have_type = false;
    cube_type type = cube_type::unknown;
    for (;;) {
        if (!read_line(line))
            header_fault("no data");
        if (line.empty())
            break;
        if (line[0] == '#')
            continue;
        // The name includes its colon and must start the line in exactly this spelling. Lines that
        // match none of the names below are skipped, and a repeated field replaces the earlier
        // value.
        auto field = [&](std::string_view name) {
            return line.size() >= name.size() &&
                   std::string_view(line).substr(0, name.size()) == name;
        };
        auto value = [&](std::size_t n) { return normalize(std::string_view(line).substr(n)); };
        if (field("type:")) {
            type = parse_type(value(5));
            have_type = true;
        } else if (field("encoding:")) {
            auto v = value(9);
            if (v == "gzip")
                _gzip = true;
            else if (v == "raw")
                _gzip = false;
            else
                header_fault("wrong encoding");
        } else if (field("dimension:")) {
            auto v = value(10);
            // Any run of digits that fits 64 bits is read; only 1 to 3 are dimensions.
            std::uint64_t d = 0;
            bool big = false;
            for (char c : v) {
                if (c < '0' || c > '9')
                    header_fault("wrong dimension");
                // Remembers that the next step may wrap. Without the flag, a long run of digits
                // could wrap round to a value from 1 to 3 and pass the range check. Leading zeros
                // are harmless: "003" is read as 3.
                if (d > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
                    big = true;
                d = d * 10 + static_cast<unsigned>(c - '0');
            }
            if (v.empty() || big || d < 1 || d > 3)
                header_fault("wrong dimension");
            _dimension = d;
        } else if (field("sizes:")) {
            parse_sizes(value(6));
            have_sizes = true;
        } else if (field("endian:")) {
            auto v = value(7);
            if (v == "little")
                _little_endian = true;
            else if (v == "big")
                _little_endian = false;
            else
                header_fault("wrong endian");
        }
    }
    if (_dimension == 0)
        header_fault("no dimension");
    if (!have_sizes)
        header_fault("no sizes");
    if (!have_type)
        header_fault("no type");
    // A move by zero from the current position just asks where the stream stands, which is right
    // behind the empty line.
    auto pos = _file.pubseekoff(0, std::ios::cur, std::ios::in);
    if (pos < 0)
        stream_fault("seek");
    _data_offset = static_cast<std::uint64_t>(pos);
    set_info(type, _header_sizes);
}

// Word is an unsigned integer of the voxel's size, also for floating-point voxels, because only
// bytes are moved. Padding between rows and slices is left untouched.
template <typename Word>
void swap_rows(char* buf, std::uint64_t ystride, std::uint64_t zstride,
               std::array<std::uint32_t, 3> sizes)
{
    for (std::uint32_t z = 0; z < sizes[2]; ++z)
        for (std::uint32_t y = 0; y < sizes[1]; ++y) {
            char* row = buf + z * zstride + y * ystride;
            for (std::uint32_t x = 0; x < sizes[0]; ++x) {
                Word w;
                // Copied through memcpy because the strides need not keep the voxels aligned for
                // Word.
                std::memcpy(&w, row + x * sizeof(Word), sizeof(Word));
                if constexpr (sizeof(Word) == 2)
                    w = __builtin_bswap16(w);
                else if constexpr (sizeof(Word) == 4)
                    w = __builtin_bswap32(w);
                else
                    w = __builtin_bswap64(w);
                std::memcpy(row + x * sizeof(Word), &w, sizeof(Word));
            }
        }
}

void NrrdLoader::do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride)
{
    // Must come before the gzip filter is made, as the filter takes its input from _file where the
    // stream stands.
    if (_file.pubseekpos(static_cast<std::streamoff>(_data_offset), std::ios::in) < 0)
        stream_fault("seek");
    std::unique_ptr<Streambuf> gz;
    if (_gzip)
        gz = make_filter_streambuf(_file, "gzip");
    std::streambuf& in = gz ? static_cast<std::streambuf&>(*gz) : _file;
    // Bytes in one packed row: 512 voxels of u16 make 1024. The file has no padding, while the
    // target rows follow ystride and zstride.
    auto row = static_cast<std::streamsize>(std::uint64_t{_sizes[0]} * voxel_bytes(_type));
    if (!no_voxels())
        for (std::uint32_t z = 0; z < _sizes[2]; ++z)
            for (std::uint32_t y = 0; y < _sizes[1]; ++y)
                if (in.sgetn(buf + z * zstride + y * ystride, row) != row)
                    stream_fault("short read");
    // Swapping is a second pass over the filled buffer, so the reading loop is the same for both
    // byte orders. Single-byte voxels need no swap.
    if (!_little_endian && !no_voxels()) {
        switch (voxel_bytes(_type)) {
        case 1:
            break;
        case 2:
            swap_rows<std::uint16_t>(buf, ystride, zstride, _sizes);
            break;
        case 4:
            swap_rows<std::uint32_t>(buf, ystride, zstride, _sizes);
            break;
        case 8:
            swap_rows<std::uint64_t>(buf, ystride, zstride, _sizes);
            break;
        default:
            throw std::runtime_error("Unknown size");
        }
    }
    if (gz)
        gz->close();
}

} // namespace

std::unique_ptr<cube_loader> make_nrrd_loader(Streambuf& file)
{
    return std::make_unique<NrrdLoader>(file);
}

} // namespace vorn
