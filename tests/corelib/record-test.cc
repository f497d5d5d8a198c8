// ctest-labels: tsan
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/record-shapes.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/record.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <climits>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <vector>

namespace {

// Records of the shapes the system codes: the shared ones of record-shapes.hh, a commit header,
// and a payload with plain, nested and differenced vectors.
using vorn::test::attr;
using vorn::test::patch_node;
using vorn::test::prop;

// The value 1025 needs more than seven bits, so an enum field here takes two bytes, 81 08, and
// shows that an enum is coded like a number of its underlying 16-bit type.
enum class kind : std::uint16_t { none = 0, edge = 1025 };

struct header {
    std::uint32_t id = 0;
    std::string who;
    std::uint64_t time = 0;
    std::uint32_t nid0 = 0;
    kind type = kind::none;
    // The order of the calls is the order of the bytes. Self is deduced, so one list serves both a
    // const record being saved and a mutable one being loaded. The && chain stops at the first
    // field that fails, which leaves the later fields as they were.
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.id) && c(r.who) && c(r.time) && c(r.nid0) && c(r.type);
    }
    bool operator==(const header&) const = default;
};

// Mixes plain and differenced vectors in one record, so a reader that loses its place in one of
// them also gets the fields after it wrong.
struct payload {
    std::vector<prop> props;
    std::vector<patch_node> nodes;
    std::vector<std::uint32_t> ids;
    std::vector<std::vector<std::uint16_t>> nested;
    attr single;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.props) && c(vorn::differenced(r.nodes)) && c(vorn::differenced(r.ids)) &&
               c(r.nested) && c(r.single);
    }
    bool operator==(const payload&) const = default;
};

// One field as a record of its own, to pin single codings.
template <typename F>
struct one {
    // Value-initialised, so a number starts at zero and a load that stops early leaves a defined
    // value.
    F f{};
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.f);
    }
};
struct diff_ids {
    std::vector<std::uint32_t> ids;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(vorn::differenced(r.ids));
    }
};
struct diff_attrs {
    std::vector<attr> nodes;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(vorn::differenced(r.nodes));
    }
};
// Signed elements are differenced too, which pins what happens when the step between two of them
// does not fit 32 signed bits.
struct diff_signed {
    std::vector<std::int32_t> v;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(vorn::differenced(r.v));
    }
};

// Gives the bytes as upper-case pairs with one space between them and none at the ends, so that
// the result can be compared with the literals of the tests.
std::string hex(const std::string& bytes)
{
    std::string out;
    // Room for the space, two digits and the terminating null, the longest text one byte gives.
    char buf[4];
    // The loop variable is unsigned because a negative char would be widened with its sign and
    // print as FFFFFF80 instead of 80.
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out;
}

// Saves one record into a string. A failed save is noted as a test failure, but the bytes written
// so far are still returned.
template <typename R>
std::string encode(const R& r)
{
    std::stringbuf sb;
    EXPECT_TRUE(vorn::save_record(r, sb));
    return sb.str();
}

// Loads one record from the bytes and returns it even when the load was incomplete, so a caller
// can look at the fields read before the end. Pass false for expect_complete when the input is
// meant to be short.
template <typename R>
R decode(const std::string& bytes, bool expect_complete = true)
{
    std::stringbuf sb(bytes);
    R r{};
    EXPECT_EQ(vorn::load_record(r, sb), expect_complete) << hex(bytes);
    return r;
}

// Checks both directions: the value must give exactly these bytes, and the bytes must give the
// value back. A fault made alike in saving and loading would pass a round trip but not the fixed
// text.
template <typename F>
void check_golden(F value, const char* bytes)
{
    SCOPED_TRACE(bytes);
    std::string coded = encode(one<F>{value});
    EXPECT_EQ(hex(coded), bytes);
    EXPECT_EQ(decode<one<F>>(coded).f, value);
}

TEST(RecordCoding, GoldenNumbersAndStrings)
{
    // Seven bits go into each byte, lowest first, and the high bit says that more follow. 300 is 2
    // * 128 + 44, so the first byte is 44 with the high bit set, AC, and the second is 02.
    check_golden<std::uint32_t>(300, "AC 02");
    check_golden<std::uint16_t>(1025, "81 08");
    check_golden<std::uint16_t>(0xFFFF, "FF FF 03");
    // Thirty-two bits are four groups of seven and four bits more, so the largest fifth byte is
    // 0F. Likewise 64 bits need nine full groups and one bit, hence the tenth byte 01 in the next
    // row.
    check_golden<std::uint32_t>(0xFFFFFFFF, "FF FF FF FF 0F");
    check_golden<std::uint64_t>(0xFFFFFFFFFFFFFFFF, "FF FF FF FF FF FF FF FF FF 01");
    check_golden<std::uint64_t>(0, "00");
    // 127 and 128, then 16383 and 16384, are the values on either side of the step to one more
    // byte.
    check_golden<std::uint32_t>(127, "7F");
    check_golden<std::uint32_t>(128, "80 01");
    check_golden<std::uint32_t>(16383, "FF 7F");
    check_golden<std::uint32_t>(16384, "80 80 01");
    // Signed numbers are zigzag mapped first, so small negative ones stay short: 1 becomes 2, -1
    // becomes 1, and 1024 becomes 2048, coded 80 10.
    check_golden<std::int32_t>(1, "02");
    check_golden<std::int32_t>(-1, "01");
    check_golden<std::int32_t>(1024, "80 10");
    check_golden<std::int32_t>(0x7FFFFFFF, "FE FF FF FF 0F");
    check_golden<std::int32_t>(INT_MIN, "FF FF FF FF 0F");
    check_golden<kind>(kind::edge, "81 08");
    // A string is its length and then its raw bytes; a vector is its count and then its elements,
    // so an empty one of either kind is the single byte 00.
    check_golden<std::string>("abc", "03 61 62 63");
    check_golden<std::string>("", "00");
    check_golden<std::vector<std::uint32_t>>({100, 101, 99}, "03 64 65 63");
    check_golden<std::vector<std::uint32_t>>({}, "00");
}

TEST(RecordCoding, ZigzagMapping)
{
    // Non-negative v maps to 2v and negative v to -2v - 1. INT_MIN therefore lands on the largest
    // unsigned value, and no 32-bit value is left without a partner.
    const std::pair<std::int32_t, std::uint32_t> rows[] = {
        {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {INT_MAX, 0xFFFFFFFE}, {INT_MIN, 0xFFFFFFFF}};
    for (auto [v, u] : rows) {
        EXPECT_EQ(vorn::zigzag_encode(v), u);
        EXPECT_EQ(vorn::zigzag_decode(u), v);
    }
}

TEST(RecordCoding, GoldenDifferencedVectors)
{
    // The first element is coded as it is and the later ones as the zigzag of the step from the
    // one before: 100, 101, 99 gives 64, then +1 as 02 and -2 as 03. Steps are taken modulo 2^32,
    // so going from 0xFFFFFFFF to 0 is +1.
    struct row {
        std::vector<std::uint32_t> ids;
        const char* bytes;
    } rows[] = {
        {{100, 101, 99}, "03 64 02 03"},
        {{7}, "01 07"},
        {{}, "00"},
        {{0xFFFFFFFF, 0}, "02 FF FF FF FF 0F 02"}, // wraps: +1
        {{0, 0xFFFFFFFF}, "02 00 01"},             // wraps: -1
    };
    for (auto& r : rows) {
        std::string coded = encode(diff_ids{r.ids});
        EXPECT_EQ(hex(coded), r.bytes);
        EXPECT_EQ(decode<diff_ids>(coded).ids, r.ids);
    }
    // The first element is signed and so zigzag mapped itself, to 0xFFFFFFFE. The step from
    // INT_MAX to INT_MIN wraps to +1, which is the last byte, 02.
    std::string coded = encode(diff_signed{{INT_MAX, INT_MIN}});
    EXPECT_EQ(hex(coded), "02 FE FF FF FF 0F 02");
    EXPECT_EQ(decode<diff_signed>(coded).v, (std::vector<std::int32_t>{INT_MAX, INT_MIN}));

    // Structures are differenced field by field. In the second element the steps are +10, -10, 0
    // and +1, coded 14 13 00 02. In the third the first field goes from 1010 to -5, a step of
    // -1015, mapped to 2029 and coded ED 0F.
    diff_attrs nodes{{{1000, 2000, 3000, 0x25}, {1010, 1990, 3000, 0x26}, {-5, 7, 9, 0x80000}}};
    coded = encode(nodes);
    EXPECT_EQ(hex(coded), "03 D0 0F A0 1F F0 2E 25 14 13 00 02 ED 0F FD 1E DD 2E B4 FF 3F");
    EXPECT_EQ(decode<diff_attrs>(coded).nodes, nodes.nodes);

    payload p;
    // The last field of the nodes runs 5, 3, 0x80000000. The steps are -2, coded 03, and
    // 0x7FFFFFFD, mapped to 0xFFFFFFFA and coded FA FF FF FF 0F. The six zero bytes at the end are
    // the two empty vectors and the four fields of single.
    p.nodes = {{{}, 5}, {{}, 3}, {{}, 0x80000000}};
    EXPECT_EQ(hex(encode(p)),
              "00 03 00 00 00 00 05 00 00 00 00 03 00 00 00 00 FA FF FF FF 0F 00 00 00 00 00 00");
}

// The layout of a node attribute with its position as an array: the same bytes.
struct array_attr {
    // The length of a std::array is fixed by its type, so no count is written; a count would shift
    // the bytes away from those of the separate fields.
    std::array<std::int32_t, 3> ipos{};
    std::uint32_t misc = 0;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.ipos) && c(r.misc);
    }
    bool operator==(const array_attr&) const = default;
};
struct array_attrs {
    std::vector<array_attr> nodes;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(vorn::differenced(r.nodes));
    }
};

TEST(RecordCoding, ArraysAreTheirElementsInOrder)
{
    // The same values as the attributes in GoldenDifferencedVectors, so the expected text must
    // stay the same in both tests.
    array_attrs nodes{
        {{{1000, 2000, 3000}, 0x25}, {{1010, 1990, 3000}, 0x26}, {{-5, 7, 9}, 0x80000}}};
    std::string coded = encode(nodes);
    EXPECT_EQ(hex(coded), "03 D0 0F A0 1F F0 2E 25 14 13 00 02 ED 0F FD 1E DD 2E B4 FF 3F");
    EXPECT_EQ(decode<array_attrs>(coded).nodes, nodes.nodes);
    // Outside a differenced vector the elements are coded by themselves: 1, -1 and 1024 zigzag
    // mapped, then the unsigned 300 as AC 02.
    one<array_attr> single{{{1, -1, 1024}, 300}};
    EXPECT_EQ(hex(encode(single)), "02 01 80 10 AC 02");
    EXPECT_EQ(decode<one<array_attr>>(encode(single)).f, single.f);
}

TEST(RecordCoding, GoldenHeader)
{
    header h{1, "alice", 1700000000000, 100, kind::edge};
    std::string coded = encode(h);
    EXPECT_EQ(hex(coded), "01 05 61 6C 69 63 65 80 D0 95 FF BC 31 64 81 08");
    EXPECT_EQ(decode<header>(coded), h);
    // The largest value of each number gives its longest code: five bytes for a 32-bit field, ten
    // for the 64-bit one, three for the enum, and one for the empty string. 0xFFFF is not a named
    // kind, yet it must come back unchanged.
    header big{0xFFFFFFFF, "", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF, static_cast<kind>(0xFFFF)};
    EXPECT_EQ(encode(big).size(), 5u + 1 + 10 + 5 + 3);
    EXPECT_EQ(decode<header>(encode(big)), big);
}

// Draws from the caller's engine, so successive calls give different payloads while the whole run
// still follows from one seed.
payload random_payload(std::mt19937& engine)
{
    payload p;
    auto gen = [&] { return static_cast<std::uint32_t>(engine()); };
    // The result is below limit, and limit must not be zero because it is the divisor.
    auto n = [&](std::uint32_t limit) { return gen() % limit; };
    // About one text in three may reach 8,999 characters, which makes records that span several
    // blocks; the others stay below 40.
    for (std::uint32_t i = 0, k = n(4); i < k; ++i)
        p.props.push_back({gen(), std::string(n(3) == 0 ? n(9000) : n(40), char('a' + n(26)))});
    // The bound k is drawn once, before the loop. Shifting by 0 to 31 spreads the size of the
    // numbers so that short and long codes both occur, and n(i + 1) is at most i, thus 0 for the
    // first node.
    for (std::uint32_t i = 0, k = n(3) == 0 ? n(3000) : n(20); i < k; ++i)
        p.nodes.push_back({{static_cast<std::int32_t>(gen()), static_cast<std::int32_t>(n(1000)),
                            -static_cast<std::int32_t>(n(100000)), gen() >> n(32)},
                           n(i + 1)});
    for (std::uint32_t i = 0, k = n(50); i < k; ++i)
        p.ids.push_back(gen() >> n(32));
    p.nested.resize(n(4));
    for (auto& v : p.nested)
        for (std::uint32_t i = 0, k = n(10); i < k; ++i)
            v.push_back(static_cast<std::uint16_t>(gen()));
    p.single = {static_cast<std::int32_t>(gen()), 1, -1, gen()};
    return p;
}

// Holds one run of records and its coded bytes. Each test brings the bytes in through another kind
// of stream and hands that stream to read_back.
class RecordStreams : public ::testing::Test {
protected:
    static constexpr std::uint32_t seed = 2101;

    void SetUp() override
    {
        std::mt19937 gen(seed);
        std::stringbuf out;
        // Headers and payloads follow each other with nothing between them, so a load that takes
        // one byte too many or too few spoils the next record.
        for (int i = 0; i < 300; ++i) {
            header h{static_cast<std::uint32_t>(i), std::string(gen() % 30, 'u'), gen(),
                     static_cast<std::uint32_t>(gen()), kind::edge};
            records.emplace_back(h, random_payload(gen));
            // A fatal failure in SetUp keeps the test body from running on half-built data.
            ASSERT_TRUE(vorn::save_record(records.back().first, out));
            ASSERT_TRUE(vorn::save_record(records.back().second, out));
        }
        bytes = out.str();
        std::printf("seed %u, %zu bytes of records\n", seed, bytes.size());
    }

    // Loads every header and payload in turn; each load must leave the stream on the next one.
    void read_back(std::streambuf& sb)
    {
        // Declared outside the loop on purpose: each load goes into an object still filled by the
        // one before, so vectors and strings must be replaced, not extended.
        header h;
        payload p;
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(vorn::load_record(h, sb)) << "record " << i << " seed " << seed;
            ASSERT_EQ(h, records[i].first) << "record " << i;
            ASSERT_TRUE(vorn::load_record(p, sb)) << "record " << i;
            ASSERT_EQ(p, records[i].second) << "record " << i;
        }
        // At the end of the data a load answers false instead of throwing, and it leaves the
        // stream at its end.
        EXPECT_FALSE(vorn::load_record(h, sb));
        EXPECT_EQ(sb.sgetc(), std::char_traits<char>::eof());
    }

    std::vector<std::pair<header, payload>> records;
    std::string bytes;
    vorn::test::temp_dir dir;
};

TEST_F(RecordStreams, FromMemoryFile)
{
    auto sb = vorn::make_streambuf(vorn::test::make_mem_file(bytes));
    read_back(*sb);
}

TEST_F(RecordStreams, FromPlainFile)
{
    auto sb = vorn::make_streambuf(dir.write("records", bytes).c_str());
    read_back(*sb);
}

TEST_F(RecordStreams, ThroughGzipMadeBySystemGzip)
{
    auto plain = dir.write("records", bytes);
    // The tool puts records.gz in place of the plain file. With -n it stores neither name nor
    // time.
    auto gzip = vorn::test::run_tool("gzip", {"-n", plain});
    ASSERT_EQ(gzip.status, 0) << gzip.err;
    for (bool from_mem : {true, false}) {
        auto packed = dir / "records.gz";
        auto src =
            from_mem
                ? vorn::make_streambuf(vorn::test::make_mem_file(vorn::test::read_file(packed)))
                : vorn::make_streambuf(packed.c_str());
        // The filter reads from src by reference, so src is declared first and outlives it.
        auto gz = vorn::make_filter_streambuf(*src, "gzip");
        read_back(*gz);
        gz->close();
    }
}

TEST_F(RecordStreams, WrittenIntoMemoryFileByteExact)
{
    // Save straight into a stream over a memory file's producer handle.
    struct mem_out : std::streambuf {
        // Only xsputn is overridden. Saving has to go through it, because the default overflow of
        // a streambuf refuses single characters.
        vorn::mutable_mem_file file{true};
        std::streamsize xsputn(const char* p, std::streamsize n) override
        {
            vorn::test::append(file, std::string_view(p, static_cast<std::size_t>(n)));
            return n;
        }
    } out;
    for (auto& [h, p] : records) {
        ASSERT_TRUE(vorn::save_record(h, out));
        ASSERT_TRUE(vorn::save_record(p, out));
    }
    // The producer handle is moved away here, so nothing can be saved to out after this line.
    vorn::mem_file file(std::move(out.file));
    EXPECT_EQ(vorn::test::read_all(file), bytes);
    auto sb = vorn::make_streambuf(std::move(file));
    read_back(*sb);
}

struct cut {
    std::string pad;
    std::uint64_t number = 0;
    std::string text;
    std::vector<patch_node> nodes;
    template <typename C, typename Self>
    static bool record_fields(C& c, Self& r)
    {
        return c(r.pad) && c(r.number) && c(r.text) && c(vorn::differenced(r.nodes));
    }
    bool operator==(const cut&) const = default;
};

// Every kind of field cut at each boundary of the blocks the reader asks for (128 bytes, then
// four times more each time up to 4,096) and at the end of the memory file's first block.
TEST(RecordCoding, FieldsCutAtBlockBoundary)
{
    std::vector<std::size_t> pads;
    // The block ends add up as 128, 128 + 512 = 640, 640 + 2048 = 2688 and 2688 + 4096 = 6784.
    // Forty pads around each end slide the fields over it byte by byte: with pad 120 the number
    // lies at offsets 121 to 130, so the end at 128 cuts it after seven bytes.
    for (std::size_t boundary : {128, 640, 2688, 4096, 6784})
        for (std::size_t pad = boundary - 36; pad < boundary + 4; ++pad)
            pads.push_back(pad);
    for (std::size_t pad : pads) {
        cut r{std::string(pad, 'p'),
              0xFFFFFFFFFFFFFFFF,
              std::string(50, 't'),
              {{{-1000000, 5, 7, 0xFFFFFFFF}, 0}, {{1000000, -5, -7, 1}, 1}}};
        // The reader asks for whole blocks and so may fetch bytes beyond the record. The extra
        // text shows that it leaves the stream right behind the record's last byte.
        std::string coded = encode(r) + "NEXT";
        auto sb = vorn::make_streambuf(vorn::test::make_mem_file(coded));
        cut back;
        back.nodes.resize(10); // replaced, not appended to
        ASSERT_TRUE(vorn::load_record(back, *sb)) << pad;
        ASSERT_EQ(back, r) << pad;
        // One byte more than is read, zeroed, so that the text is terminated for the comparison.
        char rest[5] = {};
        ASSERT_EQ(sb->sgetn(rest, 4), 4);
        ASSERT_STREQ(rest, "NEXT") << pad;
    }
}

TEST(RecordCoding, TruncatedInputIsIncomplete)
{
    payload p;
    p.props = {{1, "x"}, {0xFFFFFFFF, "log line"}};
    p.nodes = {{{1, 2, 3, 4}, 0}, {{-1, -2, -3, 5}, 1}};
    p.ids = {3, 2, 1};
    p.nested = {{1, 2}, {}};
    p.single = {7, 8, 9, 10};
    std::string coded = encode(p);
    // Tries each proper prefix, the empty one included. A cut inside a number, a text or a count
    // must give false, not an exception.
    for (std::size_t len = 0; len < coded.size(); ++len) {
        std::stringbuf sb(coded.substr(0, len));
        payload back;
        EXPECT_FALSE(vorn::load_record(back, sb)) << len;
    }
    EXPECT_EQ(decode<payload>(coded), p);
    // What was read before the cut is kept; the rest keeps its values.
    header h = decode<header>(encode(header{9, "bob", 5, 6, kind::edge}).substr(0, 5), false);
    // The five bytes are 09 03 62 6F 62, exactly the first two fields, so the load meets the end
    // when it comes to time.
    EXPECT_EQ(h.id, 9u);
    EXPECT_EQ(h.who, "bob");
    EXPECT_EQ(h.time, 0u);
}

TEST(RecordCoding, HugeCountFromOutsideAllocatesLittle)
{
    // A 5-byte count of four thousand million elements, then nothing.
    std::stringbuf sb(std::string("\xFF\xFF\xFF\xFF\x0F", 5));
    diff_attrs back;
    EXPECT_FALSE(vorn::load_record(back, sb));
    // Memory has to grow with the bytes that arrive, not with the count, which is only a claim of
    // the input.
    EXPECT_LE(back.nodes.capacity() * sizeof(attr), 65536u);
    // The literal is split because a hex escape takes in all hex digits that follow it, and a, b
    // and c are such digits.
    std::stringbuf sb2(std::string("\xFF\xFF\xFF\xFF\x0F"
                                   "abc",
                                   8));
    one<std::string> s;
    EXPECT_FALSE(vorn::load_record(s, sb2));
    // The characters that did arrive are kept although the announced length was not reached.
    EXPECT_EQ(s.f, "abc");
    EXPECT_LE(s.f.capacity(), 65536u);
}

// A differenced vector whose storage a helper thread faults in while it is decoded: the same
// elements as written, and the elements before a cut as written, whether the cut comes early,
// in the middle or one byte before the end.
TEST(RecordCoding, LongDifferencedVectorFromMemoryFile)
{
    diff_attrs big;
    std::mt19937 gen(11);
    // 48 MB of elements, more than the size from which a helper faults them in.
    big.nodes.resize(3'000'000);
    // The first field is a walk with steps from -900 to 1099. They average about +99.5, so it ends
    // near 300 million, well within 32 bits.
    std::int32_t x = 0;
    for (attr& a : big.nodes) {
        x += static_cast<std::int32_t>(gen() % 2000) - 900;
        a = {x, static_cast<std::int32_t>(gen() % 100), -x, static_cast<std::uint32_t>(gen() % 3)};
    }
    const std::string bytes = encode(big);
    {
        auto sb = vorn::make_streambuf(vorn::test::make_mem_file(bytes, false));
        diff_attrs back;
        ASSERT_TRUE(vorn::load_record(back, *sb));
        EXPECT_TRUE(back.nodes == big.nodes);
        EXPECT_EQ(sb->sgetc(), std::char_traits<char>::eof());
    }
    for (const std::size_t cut : {std::size_t{100}, bytes.size() / 2, bytes.size() - 1}) {
        auto sb = vorn::make_streambuf(vorn::test::make_mem_file(bytes.substr(0, cut), false));
        diff_attrs back;
        EXPECT_FALSE(vorn::load_record(back, *sb)) << cut;
        // These two checks guard the comparison below: without them it could read past the end of
        // big, or take end() - 1 of an empty vector.
        ASSERT_LE(back.nodes.size(), big.nodes.size());
        ASSERT_GT(back.nodes.size(), 1u);
        // The last element may be cut short; the ones before it are whole.
        EXPECT_TRUE(std::equal(back.nodes.begin(), back.nodes.end() - 1, big.nodes.begin())) << cut;
    }
}

// Returns the message of the exception, or a fixed text when none came, so a missing exception
// shows up as an ordinary mismatch.
std::string error_text(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(RecordCoding, NumbersTooLongForTheirFieldAreRefused)
{
    // The length is kept beside the bytes because the first row ends in a zero byte, which would
    // end a C string early. That row codes the value 0, yet it is refused for its sixth group
    // alone.
    const std::pair<const char*, std::size_t> u32_rows[] = {
        {"\x80\x80\x80\x80\x80\x00", 6}, // six groups
        {"\xFF\xFF\xFF\xFF\x1F", 5},     // 35 bits
    };
    for (auto [bytes, n] : u32_rows) {
        for (const char* tail : {"", "0123456789"}) { // slow and fast path
            std::stringbuf sb(std::string(bytes, n) + tail);
            one<std::uint32_t> r;
            EXPECT_EQ(error_text([&] { vorn::load_record(r, sb); }), "record number out of range");
        }
    }
    // FF FF 07 is 0x1FFFF, one bit more than the field holds; the third byte of a 16-bit number
    // can be 03 at most.
    std::stringbuf sb16(std::string("\xFF\xFF\x07", 3));
    one<std::uint16_t> r16;
    EXPECT_EQ(error_text([&] { vorn::load_record(r16, sb16); }), "record number out of range");
}

TEST(RecordCoding, WriteAndGiveBackFailures)
{
    // Accepts one byte less than offered.
    struct short_sink : std::streambuf {
        std::streamsize xsputn(const char*, std::streamsize n) override { return n - 1; }
    } sink;
    EXPECT_EQ(error_text([&] {
                  vorn::save_record(header{1, "a", 2, 3, kind::edge}, sink);
              }),
              "failed to write");

    // Cannot seek back: fine without bytes left over, a logic error with them.
    struct forward_only : std::stringbuf {
        using std::stringbuf::stringbuf;
        // The usual answer of a streambuf that cannot seek: -1, not an exception.
        pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
        {
            return pos_type(off_type(-1));
        }
    };
    std::string coded = encode(header{1, "a", 2, 3, kind::edge});
    // The input ends with the record, so nothing has to be given back and the missing seek does
    // not matter.
    forward_only exact(coded);
    header h;
    EXPECT_TRUE(vorn::load_record(h, exact));
    // The extra byte is fetched along with the record, and returning it needs the seek that fails.
    forward_only more(coded + "x");
    EXPECT_EQ(error_text([&] { vorn::load_record(h, more); }), "adsf");
    std::stringbuf empty;
    EXPECT_FALSE(vorn::load_record(h, empty));
}

} // namespace
