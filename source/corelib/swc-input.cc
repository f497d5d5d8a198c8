#include "vorn/ascii-tables.hh"
#include "vorn/detail/swc-format.hh"
#include "vorn/print.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vorn {

using namespace swc_format;

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int errc_code(std::errc e)
{
    return static_cast<int>(e);
}

void strip_cr(std::string_view& s)
{
    if (!s.empty() && s.back() == '\r')
        s.remove_suffix(1);
}

// The most bytes one fill takes from the stream's buffer.
constexpr std::size_t fill_block = std::size_t{64} << 10;

// Exact powers of ten as doubles.
constexpr double exact_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads the decimal digits from p on into m (wrapping past 19 digits); returns their number.
int read_digits(const char*& p, const char* end, std::uint64_t& m)
{
    int count = 0;
    for (; p < end && is_digit(*p); ++p, ++count)
        m = m * 10 + static_cast<std::uint64_t>(*p - '0');
    return count;
}

// The common forms of the node line's numbers, read without the general parser: the same value
// and end as std::from_chars gives, or false for any other text, which that parser then reads.
// An integer: an optional "-" and at most as many digits as always fit (9 for 32 bits, 18 for
// 64).
template <class T>
bool quick_integer(const char* p, const char* end, T& value, const char*& stop)
{
    constexpr int max_digits = sizeof(T) == 4 ? 9 : 18;
    const bool neg = p < end && *p == '-';
    if (neg)
        ++p;
    std::uint64_t m = 0;
    const int digits = read_digits(p, end, m);
    if (digits == 0 || digits > max_digits)
        return false;
    const auto v = static_cast<std::int64_t>(m);
    value = static_cast<T>(neg ? -v : v);
    stop = p;
    return true;
}

// A real: an optional "-", digits and optionally "." and more digits, with no exponent, whose
// digits as one integer m are at most 2^53 and whose fraction has at most 22 digits. Both m and
// the power of ten are then exact doubles and their quotient, rounded once, is the value the
// text stands for rounded to nearest as the general parser rounds it.
bool quick_real(const char* p, const char* end, double& value, const char*& stop)
{
    const bool neg = p < end && *p == '-';
    if (neg)
        ++p;
    std::uint64_t m = 0;
    int digits = read_digits(p, end, m);
    if (digits == 0)
        return false;
    int fraction = 0;
    if (p < end && *p == '.') {
        ++p;
        fraction = read_digits(p, end, m);
        if (fraction == 0)
            return false;
        digits += fraction;
    }
    if (p < end && (*p == 'e' || *p == 'E' || *p == '.'))
        return false;
    if (digits > 19 || m > std::uint64_t{1} << 53 || fraction > 22)
        return false;
    const double v = static_cast<double>(m) / exact_pow10[fraction];
    value = neg ? -v : v;
    stop = p;
    return true;
}

} // namespace

bool swc_input::parse_hex8(const char* p, std::uint32_t& out)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t d = AsciiTables::of(p[i]).hex;
        if (d == AsciiTables::none)
            return false;
        v = v << 4 | d;
    }
    out = v;
    return true;
}

bool swc_input::fail(std::size_t column, int code)
{
    print("err read: ", _line_no, ':', static_cast<std::uint64_t>(column), " ", code);
    _tag = tag_none;
    return false;
}

bool swc_input::fill()
{
    // peek and read handle the stream's failures as reading a line does: a failing buffer sets
    // badbit, and its exception goes on when the stream's exception mask asks for it.
    if (std::istream::traits_type::eq_int_type(stream.peek(), std::istream::traits_type::eof()))
        return false;
    const std::streamsize avail = stream.rdbuf()->in_avail();
    const auto n = static_cast<std::size_t>(
        std::clamp<std::streamsize>(avail, 1, static_cast<std::streamsize>(fill_block)));
    const std::size_t old = _in.size();
    _in.resize(old + n);
    stream.read(_in.data() + old, static_cast<std::streamsize>(n));
    _in.resize(old + static_cast<std::size_t>(stream.gcount()));
    return true;
}

bool swc_input::peek_line(std::string_view& line)
{
    std::size_t scanned = _in_at;
    for (;;) {
        const char* const from = _in.data() + scanned;
        const auto* nl = static_cast<const char*>(std::memchr(from, '\n', _in.size() - scanned));
        if (nl) {
            line = std::string_view(_in.data() + _in_at,
                                    static_cast<std::size_t>(nl - _in.data()) - _in_at);
            return true;
        }
        // Keep the part of a line read so far at the front, and read on.
        if (_in_at > 0) {
            _in.erase(0, _in_at);
            _in_at = 0;
        }
        scanned = _in.size();
        if (!fill()) {
            // A last line without "\n" ends at the end of the input; a line cut by a failure of
            // the stream is lost with it.
            if (stream.eof() && !stream.bad() && !_in.empty()) {
                line = std::string_view(_in);
                return true;
            }
            // As reading a line that finds nothing sets it.
            stream.setstate(std::ios_base::failbit);
            return false;
        }
    }
}

void swc_input::take_line(std::string_view line)
{
    _in_at = static_cast<std::size_t>(line.data() - _in.data()) + line.size();
    if (_in_at < _in.size())
        ++_in_at; // its "\n"
}

bool swc_input::read()
{
    if (_buf_st == _buf_err || _buf_st == _buf_eof) {
        _tag = tag_none;
        return false;
    }
    // A line that waits after a node line is still at the front of the input.
    _buf_st = _buf_empty;
    ++_line_no;
    std::string_view line;
    if (!peek_line(line)) {
        _buf_st = stream.eof() ? _buf_eof : _buf_err;
        _tag = tag_none;
        return false;
    }
    take_line(line);
    strip_cr(line);
    if (line.empty()) {
        _line.assign(1, '\n');
        _tag = tag_comment;
        return true;
    }
    _line.assign(line);
    if (line[0] != '#')
        return read_node();
    if (line.starts_with(ext_prefix))
        return read_extension();
    _line += '\n';
    _tag = tag_comment;
    return true;
}

bool swc_input::read_node()
{
    const char* const begin = _line.data();
    const char* const end = begin + _line.size();
    const char* p = begin;
    auto col = [&](const char* q) { return static_cast<std::size_t>(q - begin); };

    // One number and the single white-space character after it (none after the last).
    auto number = [&](auto& value, bool last) -> int {
        const char* at = p;
        constexpr bool real = std::is_floating_point_v<std::remove_reference_t<decltype(value)>>;
        bool quick;
        if constexpr (real)
            quick = quick_real(at, end, value, p);
        else
            quick = quick_integer(at, end, value, p);
        if (!quick) {
            std::from_chars_result r;
            if constexpr (real)
                r = std::from_chars(at, end, value, std::chars_format::general);
            else
                r = std::from_chars(at, end, value);
            if (r.ec != std::errc{}) {
                p = at;
                return errc_code(r.ec);
            }
            p = r.ptr;
        }
        if (last)
            return p == end ? 0 : EINVAL;
        if (p == end || !is_space(*p))
            return EINVAL;
        ++p;
        return 0;
    };

    swc_node n;
    if (int e = number(n.id, false))
        return fail(col(p), e);
    if (int e = number(n.type, false))
        return fail(col(p), e);
    for (double& v : n.pos)
        if (int e = number(v, false))
            return fail(col(p), e);
    if (int e = number(n.radius, false))
        return fail(col(p), e);
    const char* parent_at = p;
    if (int e = number(n.par_id, true))
        return fail(col(p), e);

    if (n.id == -1)
        return fail(0, ERANGE);
    if (n.par_id != -1 && !_ids.contains(n.par_id))
        return fail(col(parent_at), ERANGE);
    const std::uint32_t count = _ids.size();
    if (_ids.insert(n.id) != count)
        return fail(0, ERANGE);
    _node = n;
    _misc = 0;

    // A misc word line directly after the node belongs to it.
    std::string_view next;
    if (!peek_line(next)) {
        _buf_st = stream.eof() ? _buf_eof : _buf_err;
    } else if (next.starts_with(node_misc_prefix)) {
        ++_line_no;
        take_line(next);
        strip_cr(next);
        _line.assign(next);
        std::uint32_t m;
        if (_line.size() != node_misc_len || !parse_hex8(_line.data() + node_misc_prefix.size(), m))
            return fail(bad_node_misc_column, EINVAL);
        _misc = m;
    } else {
        _buf_st = _buf_line;
    }
    _last_id = n.id;
    _tag = tag_node;
    return true;
}

bool swc_input::read_extension()
{
    const char* const begin = _line.data();
    const char* const end = begin + _line.size();
    const char* p = begin + ext_prefix.size();
    auto col = [&](const char* q) { return static_cast<std::size_t>(q - begin); };

    // An id: an optional "-" and decimal digits.
    auto parse_id = [&](std::int64_t& id) -> int {
        if (p == end || !(is_digit(*p) || (*p == '-' && p + 1 < end && is_digit(p[1]))))
            return EINVAL;
        auto r = std::from_chars(p, end, id);
        if (r.ec != std::errc{})
            return errc_code(r.ec);
        p = r.ptr;
        return 0;
    };

    std::int64_t id;
    if (int e = parse_id(id))
        return fail(col(p), e);
    if (p == end)
        return fail(col(p), EINVAL);
    if (id == -1) {
        if (_last_id == -1)
            return fail(unknown_target_column, ERANGE);
        id = _last_id;
    } else if (!_ids.contains(id)) {
        return fail(unknown_target_column, ERANGE);
    }

    switch (*p++) {
    case misc_sep: {
        std::uint32_t m;
        if (end - p != 8 || !parse_hex8(p, m))
            return fail(col(p), EINVAL);
        _misc = m;
        _tag = tag_misc;
        break;
    }
    case annot_sep: {
        // [.] letter { letter | digit | single "." }, not ending in "."
        const char* key = p;
        if (p < end && *p == '.')
            ++p;
        if (p == end || !is_letter(*p))
            return fail(col(p), EINVAL);
        ++p;
        while (p < end && *p != '=') {
            if (*p == '.') {
                if (p[-1] == '.')
                    return fail(col(p), EINVAL);
            } else if (!is_letter(*p) && !is_digit(*p)) {
                return fail(col(p), EINVAL);
            }
            ++p;
        }
        if (p[-1] == '.')
            return fail(col(p - 1), EINVAL);
        _key_pos = col(key);
        _key_len = static_cast<std::size_t>(p - key);
        _val_pos = p == end ? _line.size() : col(p) + 1;
        _tag = tag_annot;
        break;
    }
    case loop_sep: {
        std::int64_t id2;
        const char* at = p;
        if (int e = parse_id(id2))
            return fail(col(p), e);
        if (p != end)
            return fail(col(p), EINVAL);
        if (id2 == -1 || !_ids.contains(id2))
            return fail(col(at), ERANGE);
        _node.par_id = id2;
        _tag = tag_loop;
        break;
    }
    default:
        return fail(col(p - 1), EINVAL);
    }
    _node.id = id;
    return true;
}

} // namespace vorn
