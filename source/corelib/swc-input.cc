#include "vorn/ascii-tables.hh"
#include "vorn/detail/swc-format.hh"
#include "vorn/print.hh"
#include "vorn/swc-helper.hh"

#include <cerrno>
#include <charconv>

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

// Reads the next line into s, without its "\n"; the stream's state tells why it failed.
bool next_line(std::istream& in, std::string& s)
{
    return static_cast<bool>(std::getline(in, s));
}

void strip_cr(std::string& s)
{
    if (!s.empty() && s.back() == '\r')
        s.pop_back();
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

bool swc_input::read()
{
    if (_buf_st == _buf_line) {
        _line.swap(_next);
        ++_line_no;
        _buf_st = _buf_empty;
    } else if (_buf_st == _buf_err || _buf_st == _buf_eof) {
        _tag = tag_none;
        return false;
    } else {
        ++_line_no;
        if (!next_line(stream, _line)) {
            _buf_st = stream.eof() ? _buf_eof : _buf_err;
            _tag = tag_none;
            return false;
        }
    }
    strip_cr(_line);
    if (_line.empty()) {
        _line.assign(1, '\n');
        _tag = tag_comment;
        return true;
    }
    if (_line[0] != '#')
        return read_node();
    if (std::string_view(_line).starts_with(ext_prefix))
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
        std::from_chars_result r;
        if constexpr (std::is_floating_point_v<std::remove_reference_t<decltype(value)>>)
            r = std::from_chars(p, end, value, std::chars_format::general);
        else
            r = std::from_chars(p, end, value);
        if (r.ec != std::errc{}) {
            p = at;
            return errc_code(r.ec);
        }
        p = r.ptr;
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
    if (n.par_id != -1 && !_ids.count(n.par_id))
        return fail(col(parent_at), ERANGE);
    if (!_ids.insert(n.id).second)
        return fail(0, ERANGE);
    _node = n;
    _misc = 0;

    // A misc word line directly after the node belongs to it.
    if (!next_line(stream, _next)) {
        _buf_st = stream.eof() ? _buf_eof : _buf_err;
    } else {
        if (std::string_view(_next).starts_with(node_misc_prefix)) {
            ++_line_no;
            _line.swap(_next);
            strip_cr(_line);
            std::uint32_t m;
            if (_line.size() != node_misc_len ||
                !parse_hex8(_line.data() + node_misc_prefix.size(), m))
                return fail(bad_node_misc_column, EINVAL);
            _misc = m;
        } else {
            _buf_st = _buf_line;
        }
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
    } else if (!_ids.count(id)) {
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
        if (id2 == -1 || !_ids.count(id2))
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
