// Header lines: building outgoing ones, splitting received ones, and the terminator images.
#include "vorn/ascii-tables.hh"
#include "vorn/detail/connection.hh"

#include <cstring>

namespace vorn {

namespace {

// The unsigned parameter makes a byte such as 0xE9 index entry 233 instead of a negative one.
unsigned name_class(unsigned char c)
{
    return AsciiTables::_tables.chars[c].cls;
}

// The set is spelled out so that the result does not depend on the locale.
bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// Splits a line into a command word and its arguments, as offsets from first. The word starts with
// a letter and goes on with letters, digits and single dots between them; "a..b" and "1a" are
// refused. For "ab.c  x" this gives cmd_end 4, args_pos 6 and len 7. Nothing is copied, so h is
// usable only while the line's buffer lives.
bool connection::msg_hdr_in::parse(msg_hdr_in& h, char* first, char* end)
{
    h.ptr = first;
    h.len = static_cast<std::uint64_t>(end - first);
    // An empty line counts as parsed, and cmd_end and args_pos keep the values they had.
    if (first == end)
        return true;
    auto* p = reinterpret_cast<const unsigned char*>(first);
    auto* e = reinterpret_cast<const unsigned char*>(end);
    if (name_class(*p) != AsciiTables::letter)
        return false;
    // True while the character just read was a dot, which catches both a doubled dot and one that
    // ends the word.
    bool dot = false;
    for (++p; p != e; ++p) {
        unsigned k = name_class(*p);
        if (k == AsciiTables::letter || k == AsciiTables::digit) {
            dot = false;
        } else if (k == AsciiTables::dot) {
            if (dot)
                return false;
            dot = true;
        } else {
            break;
        }
    }
    // The loop also stops at a space, so this refuses "a. x" as well as "a.".
    if (dot)
        return false;
    // A word without arguments: for "ping" both offsets become 4, which leaves an empty argument
    // part.
    if (p == e) {
        h.cmd_end = h.args_pos = h.len;
        return true;
    }
    // Whatever ended the word must be white space, so "ab-c" is refused and not cut to "ab".
    if (!is_space(*p))
        return false;
    h.cmd_end = static_cast<std::uint64_t>(p - reinterpret_cast<const unsigned char*>(first));
    // The end test comes first, as a line may finish in spaces: "ab  " gives cmd_end 2 and
    // args_pos 4, its length.
    while (p != e && is_space(*p))
        ++p;
    h.args_pos = static_cast<std::uint64_t>(p - reinterpret_cast<const unsigned char*>(first));
    return true;
}

// Compares the whole command word, case included. The lengths are checked first, so memcmp() stays
// inside the word and "get" does not match "getall".
bool connection::msg_hdr_in::is(const char* word) const
{
    std::size_t n = std::strlen(word);
    return n == cmd_end && std::memcmp(ptr, word, n) == 0;
}

// The trailing parentheses zero the whole block.
connection::impl::MsgHdr::MsgHdr() : buf(new char[framing::HEADER_BLOCK]()) {}

void connection::impl::MsgHdr::do_format(const char* text)
{
    while (*text)
        put(*text++);
}

void connection::impl::MsgHdr::do_format(const std::string& text)
{
    do_format(std::string_view(text));
}

// Unlike the const char* form, this one goes by length and passes on zero bytes inside the text.
void connection::impl::MsgHdr::do_format(std::string_view text)
{
    for (char c : text)
        put(c);
}

template void connection::impl::do_format_int<unsigned int>(MsgHdr&, unsigned int);
template void connection::impl::do_format_int<unsigned long long>(MsgHdr&, unsigned long long);
template void connection::impl::do_format_int<int>(MsgHdr&, int);
template void connection::impl::do_format_int<long long>(MsgHdr&, long long);

// Moves the buffer out of h, so a MsgHdr can be used for one send only. text_len keeps the length
// of the text alone; the constructors write the terminator at that offset.
void connection::impl::SendHdrOp::take(MsgHdr&& h)
{
    vorn_assert(h.buf);
    hdr.buf = std::move(h.buf);
    hdr.cmd_mark = h.cmd_mark;
    hdr.args_mark = h.args_mark;
    text_len = h.count;
}

connection::impl::SendHdrOp::SendHdrOp(MsgHdr&& h, std::nullptr_t)
{
    take(std::move(h));
    kind = SendKind::Hdr;
    // The terminator is written only behind a text that fits. A longer one still records its full
    // text_len, which to_wire() asserts on before it touches those bytes.
    if (text_len <= MAX_HEADER) {
        auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + text_len;
        p[0] = framing::TERM_HDR;
        p[1] = p[2] = framing::TERM_FILL;
    }
    hdr.len = text_len + framing::TERM_HDR_LEN;
}

// Terminator layout: type at byte 0, fill at 1 and 2, tag at 3 and 4, string size in 16 bits at 5
// and 6.
connection::impl::SendHdrOp::SendHdrOp(MsgHdr&& h, unsigned short tag, std::string_view s)
{
    take(std::move(h));
    kind = SendKind::HdrStr;
    if (text_len <= MAX_HEADER) {
        auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + text_len;
        p[0] = framing::TERM_STR;
        p[1] = p[2] = framing::TERM_FILL;
        framing::put_be16(p + 3, tag);
        framing::put_be16(p + 5, static_cast<std::uint16_t>(s.size()));
    }
    hdr.len = text_len + framing::TERM_STR_LEN;
    str.len = s.size();
    // Only the pointer is kept, so the caller's string must outlive this operation.
    str.ptr = s.data();
}

// Same layout up to the tag, then the body size in 64 bits from byte 5 on. The operation records
// only the size here, not the body.
connection::impl::SendHdrOp::SendHdrOp(MsgHdr&& h, unsigned short tag, unsigned long long size)
{
    take(std::move(h));
    kind = SendKind::HdrBody;
    if (text_len <= MAX_HEADER) {
        auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + text_len;
        p[0] = framing::TERM_BODY;
        p[1] = p[2] = framing::TERM_FILL;
        framing::put_be16(p + 3, tag);
        framing::put_be64(p + 5, size);
    }
    hdr.len = text_len + framing::TERM_BODY_LEN;
}

// The size is read for the delegated constructor before the body is moved from. That constructor
// sets kind to HdrBody, so kind has to be replaced afterwards; the terminator is the same for both
// kinds.
connection::impl::SendHdrOp::SendHdrOp(MsgHdr&& h, unsigned short tag, mem_file body)
    : SendHdrOp(std::move(h), tag, static_cast<unsigned long long>(body.size()))
{
    kind = SendKind::HdrWhole;
    whole = std::move(body);
}

// Turns the terminator image into its wire form in place: the type byte is mapped and the fill
// bytes become zero, while a tag and size behind them stay as they are. The assertion comes first
// because a longer text has no terminator to convert.
void connection::impl::SendHdrOp::to_wire()
{
    vorn_assert(text_len <= MAX_HEADER);
    auto* p = reinterpret_cast<unsigned char*>(hdr.buf.get()) + text_len;
    p[0] = framing::wire_type(p[0]);
    p[1] = p[2] = 0;
}

namespace {

// Boost's error_category has a non-virtual destructor by design; categories are never deleted
// through a base pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class connection_category_impl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vorn.connection"; }
    std::string message(int ev) const override
    {
        // There is no default label, so that the compiler can warn about an enumerator without a
        // text. Values outside the enumeration reach the return below the switch.
        switch (static_cast<connection_errc>(ev)) {
        case connection_errc::line_too_long:
            return "line too long";
        case connection_errc::fail_to_parse:
            return "fail to parse";
        case connection_errc::fail_to_parse2:
            return "fail to parse2";
        case connection_errc::unknown_type:
            return "unknown type";
        case connection_errc::unknown_state:
            return "unknown state";
        case connection_errc::unknown_char:
            return "unknown char";
        case connection_errc::marked_header:
            return "marked header";
        case connection_errc::unexpected_chunk:
            return "chunk outside a body";
        case connection_errc::header_in_body:
            return "header inside a body";
        }
        return "connection error";
    }
};
#pragma GCC diagnostic pop

} // namespace

// Error categories are compared by identity, so every user has to get this one instance. It is
// built on the first call, which C++ makes thread-safe.
const boost::system::error_category& connection_category() noexcept
{
    static const connection_category_impl cat;
    return cat;
}

} // namespace vorn
