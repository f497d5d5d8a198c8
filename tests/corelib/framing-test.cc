// Header lines and terminators: the parser's table, the reading of type bytes and the exact bytes
// of outgoing headers.
#include "vorn/detail/connection.hh"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

using vorn::connection;
using impl = vorn::connection::impl;

// With null args the line ends right after the command, whereas an empty string would still add
// the space. finish() adds the line end, which counts towards the length.
impl::MsgHdr test_hdr(const char* cmd, const char* args = nullptr)
{
    impl::MsgHdr h;
    h.do_format(cmd);
    h.mark_cmd();
    if (args) {
        h.put(' ');
        h.do_format(args);
    }
    h.finish();
    return h;
}

// Built from pointer and size, because headers contain zero bytes that would end a C string early.
std::string bytes(const impl::SendHdrOp& op)
{
    return std::string(op.hdr.data(), op.hdr.size());
}

TEST(Framing, ParseTable)
{
    // cmd_end is the offset just past the command word, and args_pos that of the first character
    // after the blanks, or the line's length if nothing follows. In "OK\t\r x" the word ends at 2
    // and three blanks put the arguments at 5. Rejected rows carry zeros that are not compared.
    struct row {
        const char* line;
        bool ok;
        std::uint64_t cmd_end, args_pos;
    };
    const row rows[] = {
        {"GET.CATALOG", true, 11, 11}, {"OK  7:x", true, 2, 4},
        {"A.B x", true, 3, 4},         {"OK\t\r x", true, 2, 5},
        {"OK ", true, 2, 3},           {"x 0:", true, 1, 2},
        {"A1.b2.C3", true, 8, 8},      {"1OK", false, 0, 0},
        {"A..B", false, 0, 0},         {"AB.", false, 0, 0},
        {"AB.:x", false, 0, 0},        {"OK:7", false, 0, 0},
        {".OK", false, 0, 0},          {" OK", false, 0, 0},
        {"OK-1", false, 0, 0},         {"\xc3\xa9t\xc3\xa9", false, 0, 0},
    };
    for (const auto& r : rows) {
        std::string s = r.line;
        connection::msg_hdr_in h;
        bool ok = connection::msg_hdr_in::parse(h, s.data(), s.data() + s.size());
        EXPECT_EQ(ok, r.ok) << r.line;
        // The length is filled in for rejected lines too, so it is checked before looking at ok.
        EXPECT_EQ(h.len, s.size()) << r.line;
        if (ok && r.ok) {
            EXPECT_EQ(h.cmd_end, r.cmd_end) << r.line;
            EXPECT_EQ(h.args_pos, r.args_pos) << r.line;
        }
    }
    // An empty line is a heartbeat: accepted, the split left as it was.
    connection::msg_hdr_in h;
    // A value that parsing an empty line would not produce, so an untouched field can be told from
    // one set to 0.
    h.cmd_end = h.args_pos = 77;
    char empty[1] = {0};
    EXPECT_TRUE(connection::msg_hdr_in::parse(h, empty, empty));
    EXPECT_EQ(h.len, 0u);
    EXPECT_EQ(h.cmd_end, 77u);
}

TEST(Framing, IsComparesTheWholeWord)
{
    std::string s = "GET.CATALOG";
    connection::msg_hdr_in h;
    ASSERT_TRUE(connection::msg_hdr_in::parse(h, s.data(), s.data() + s.size()));
    EXPECT_TRUE(h.is("GET.CATALOG"));
    EXPECT_FALSE(h.is("GET"));
    EXPECT_FALSE(h.is("GET.CATALOGX"));
    std::string r = "OK 1:2";
    // Reuses h on purpose: the second parse must replace the split of the longer first line.
    ASSERT_TRUE(connection::msg_hdr_in::parse(h, r.data(), r.data() + r.size()));
    EXPECT_TRUE(h.is("OK"));
    EXPECT_FALSE(h.is("ok"));
    EXPECT_EQ(h.args(), "1:2");
}

TEST(Framing, FormatInt)
{
    // Takes any integer type, so the suffix of each literal decides which width and signedness is
    // formatted. The header is not finished, so its text is the digits alone.
    auto fmt = [](auto v) {
        impl::MsgHdr h;
        impl::do_format_int(h, v);
        return std::string(h.text());
    };
    EXPECT_EQ(fmt(0u), "0");
    EXPECT_EQ(fmt(4294967295u), "4294967295");
    EXPECT_EQ(fmt(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(fmt(-5), "-5");
    // The smallest int has no positive counterpart, so a formatter that simply negated it would
    // overflow. The same holds for LLONG_MIN below.
    EXPECT_EQ(fmt(INT_MIN), "-2147483648");
    EXPECT_EQ(fmt(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(fmt(1027), "1027");
}

TEST(Framing, OverflowIsCountedNotStored)
{
    impl::MsgHdr h;
    // The count goes on past the 512 bytes of room while the text stops there, and that difference
    // is how overflow is noticed.
    h.do_format(std::string(600, 'a'));
    EXPECT_EQ(h.count, 600u);
    EXPECT_TRUE(h.overflow());
    EXPECT_EQ(h.text().size(), 512u);
    impl::MsgHdr ok;
    // The longest line that fits: 511 characters and the line end fill the 512 bytes exactly.
    ok.do_format(std::string(511, 'a'));
    ok.finish();
    EXPECT_EQ(ok.count, 512u);
    EXPECT_FALSE(ok.overflow());
}

// Every boundary of the type-byte ranges, in both places a type byte is read.
TEST(Framing, ClassifyTypeBytes)
{
    using vorn::framing::classify;
    using at = vorn::framing::frame_at;
    using k = vorn::framing::frame_kind;
    // The place is part of the input because the same byte means different things: 0x90 is a chunk
    // where an item starts but a body terminator after a header line, and 0xC0 is a stream end or
    // a header-only terminator.
    struct row {
        at where;
        std::uint8_t b;
        k kind;
    };
    const row rows[] = {
        {at::item, 0x00, k::line},
        {at::item, '\n', k::line},
        {at::item, 'G', k::line},
        {at::item, '*', k::marked_line},
        {at::item, 0x7F, k::line},
        {at::item, 0x80, k::chunk},
        {at::item, 0x90, k::chunk},
        {at::item, 0xBF, k::chunk},
        {at::item, 0xC0, k::stream_end},
        {at::item, 0xCC, k::stream_end},
        {at::item, 0xCF, k::stream_end},
        {at::item, 0xD0, k::reserved_d},
        {at::item, 0xDF, k::reserved_d},
        {at::item, 0xE0, k::reserved_e},
        {at::item, 0xEF, k::reserved_e},
        {at::item, 0xF0, k::reserved},
        {at::item, 0xFF, k::reserved},
        {at::terminator, 0x00, k::stray},
        {at::terminator, '*', k::stray},
        {at::terminator, 0x7F, k::stray},
        {at::terminator, 0x80, k::term_other},
        {at::terminator, 0x90, k::term_body},
        {at::terminator, 0x9F, k::term_body},
        {at::terminator, 0xA0, k::term_str},
        {at::terminator, 0xAF, k::term_str},
        {at::terminator, 0xB0, k::term_other},
        {at::terminator, 0xC0, k::term_hdr},
        {at::terminator, 0xCF, k::term_hdr},
        {at::terminator, 0xD0, k::term_other},
        {at::terminator, 0xE0, k::term_other},
        {at::terminator, 0xF0, k::term_other},
        {at::terminator, 0xFF, k::term_other},
    };
    for (const auto& r : rows)
        EXPECT_EQ(classify(r.where, r.b), r.kind)
            << (r.where == at::item ? "item " : "terminator ") << int(r.b);

    // What the sender writes reads back as what it meant, before and after queueing.
    namespace f = vorn::framing;
    // wire_type gives the form a type byte has after queueing. Both forms must fall into the same
    // range, as 0xC0 and 0xCC do for a lone header.
    for (std::uint8_t t : {f::TERM_HDR, f::wire_type(f::TERM_HDR)})
        EXPECT_EQ(classify(at::terminator, t), k::term_hdr);
    for (std::uint8_t t : {f::TERM_STR, f::wire_type(f::TERM_STR)})
        EXPECT_EQ(classify(at::terminator, t), k::term_str);
    for (std::uint8_t t : {f::TERM_BODY, f::wire_type(f::TERM_BODY)})
        EXPECT_EQ(classify(at::terminator, t), k::term_body);
    EXPECT_EQ(classify(at::item, f::CHUNK), k::chunk);
    EXPECT_EQ(classify(at::item, f::CHUNK | f::CHUNK_LAST), k::chunk);
    // Agrees with the parser, which accepts an empty line as a heartbeat.
    EXPECT_EQ(classify(at::item, f::HEARTBEAT), k::line);
}

TEST(Framing, HeaderImagesAndWireForms)
{
    // header only: "GET.CATALOG" is 15 bytes on the wire
    impl::SendHdrOp a(test_hdr("GET.CATALOG"), nullptr);
    EXPECT_EQ(a.kind, impl::SendKind::Hdr);
    // 11 characters and the line end. The terminator's 3 bytes are not part of the text and bring
    // the total to 15.
    EXPECT_EQ(a.text_len, 12u);
    EXPECT_EQ(bytes(a), std::string("GET.CATALOG\n\xC0\x20\x20", 15));
    // Rewrites the type byte and the two bytes after it in place, so the size stays the same.
    a.to_wire();
    EXPECT_EQ(bytes(a), std::string("GET.CATALOG\n\xCC\x00\x00", 15));

    // short string with tag 0x0102 and 5 bytes
    impl::SendHdrOp b(test_hdr("OK"), 0x0102, std::string_view("hello"));
    EXPECT_EQ(b.kind, impl::SendKind::HdrStr);
    // After the type byte and its two companions come the tag and the length, two bytes each with
    // the high byte first. to_wire leaves these four alone.
    EXPECT_EQ(bytes(b), std::string("OK\n\xA0\x20\x20\x01\x02\x00\x05", 10));
    b.to_wire();
    EXPECT_EQ(bytes(b), std::string("OK\n\xAA\x00\x00\x01\x02\x00\x05", 10));
    // The string is not among the header bytes. The operation carries it separately in str.
    EXPECT_EQ(std::string(b.str.ptr, b.str.len), "hello");

    // body announcement: "OK" with 300 bytes, tag 0
    impl::SendHdrOp c(test_hdr("OK"), 0, 300ull);
    // An integer as third argument selects the body form, whose length takes 8 bytes: 3 of text, 3
    // for the type and its companions, 2 of tag and 8 of length make 16. 300 is 0x012C, so the
    // last two bytes are 01 2C.
    EXPECT_EQ(c.kind, impl::SendKind::HdrBody);
    c.to_wire();
    EXPECT_EQ(bytes(c),
              std::string("OK\n\x99\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x2C", 16));

    // Eight different length bytes would expose a wrong byte order that a small number could hide.
    // The 17 bytes of text and 13 of terminator give 30.
    impl::SendHdrOp d(test_hdr("COMMIT", "1027:12:0"), 1, 0x0102030405060708ull);
    d.to_wire();
    EXPECT_EQ(bytes(d), std::string("COMMIT 1027:12:0\n\x99\x00\x00\x00\x01"
                                    "\x01\x02\x03\x04\x05\x06\x07\x08",
                                    30));
}

} // namespace
