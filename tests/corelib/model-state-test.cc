#include "record-bytes.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <gtest/gtest.h>

namespace {

using vorn::model_state;
using vorn_test::hex;
using vorn_test::unhex;

std::string save(const model_state& m)
{
    return vorn_test::saved([&](std::streambuf& sb) { EXPECT_TRUE(m.save(sb)); });
}

void expect_golden(const model_state& m, const std::string& bytes)
{
    EXPECT_EQ(hex(save(m)), hex(bytes));
    // Loading replaces and shrinks what the snapshot held before.
    model_state back{
        9, {{{1, 2}, {{}, {}}}, {{3}, {{}}}, {{4}, {{}}}}, {{1, "x"}, {2, "y"}}, {"a", "b", "c"}};
    std::stringbuf in{bytes + "!"};
    ASSERT_TRUE(back.load(in));
    EXPECT_EQ(back, m);
    EXPECT_EQ(in.sgetc(), '!');
}

TEST(ModelState, WorkedRecord)
{
    model_state m;
    m.commit_num = 300;
    m.edges.push_back(
        {{5, 7, 6}, {{{100, 200, 300}, 0x25u}, {{110, 190, 300}, 0x26u}, {{-5, 7, 9}, 0x80000u}}});
    m.edges.push_back({{9}, {{{1, 2, 3}, 4u}}});
    m.logs = {"log one", "L2"};
    m.props = {{5, "root=1"}, {6, "a=b"}};
    expect_golden(m, unhex("AC 02 02 03 05 04 01 03 C8 01 90 03 D8 04 25 14 13 00 02 E5 01 ED 02 "
                           "C5 04 B4 FF 3F 01 09 01 02 04 06 04 02 07") +
                         "log one" + unhex("02") + "L2" + unhex("02 05 06") + "root=1" +
                         unhex("06 03") + "a=b");

    expect_golden(model_state{}, unhex("00 00 00 00"));
    expect_golden(model_state{5, {{}}, {}, {""}}, unhex("05 01 00 00 01 00 00"));
    expect_golden(model_state{0, {}, {{0, ""}}, {}}, unhex("00 00 00 01 00 00"));
}

TEST(ModelState, DifferencesWrapAt32Bits)
{
    constexpr std::int32_t max = 0x7FFFFFFF, min = -0x7FFFFFFF - 1;
    model_state m{
        1, {{{0xFFFFFFFF, 0}, {{{max, min, 0}, 0xFFFFFFFFu}, {{min, max, 0}, 0u}}}}, {}, {}};
    // ids FFFFFFFF then +1; x max then +1, y min then -1; misc FFFFFFFF then +1
    expect_golden(m,
                  unhex("01 01 02 FF FF FF FF 0F 02 02 FE FF FF FF 0F FF FF FF FF 0F 00 FF FF FF "
                        "FF 0F 02 01 00 02 00 00"));
}

TEST(ModelState, TruncatedRecordsAreIncomplete)
{
    model_state m{42,
                  {{{1, 2, 3}, {{{1, 2, 3}, 4u}, {{5, 6, 7}, 8u}, {{9, 10, 11}, 12u}}}},
                  {{1, "k=v"}},
                  {"log"}};
    const std::string bytes = save(m);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        model_state back;
        std::stringbuf in{bytes.substr(0, cut)};
        EXPECT_FALSE(back.load(in)) << cut;
    }
}

// From a memory file a long edge takes its storage at once (past the size whose pages are
// faulted in ahead); the chain reads back whole, also over a snapshot already loaded.
TEST(ModelState, LongEdgeFromAMemoryFile)
{
    model_state m;
    m.commit_num = 7;
    auto& e = m.edges.emplace_back();
    for (std::uint32_t i = 0; i < 400'000; ++i) {
        e.nodes.push_back(i + 1);
        e.points.push_back(
            {{static_cast<std::int32_t>(i * 3), -static_cast<std::int32_t>(i), 5}, i & 0xFFu});
    }
    m.edges.push_back({{400'001}, {{{1, 2, 3}, 4u}}});
    const std::string bytes = save(m);
    model_state back;
    for (int round = 0; round < 2; ++round) {
        auto sb = vorn::make_streambuf(vorn::test::make_mem_file(bytes + "!"));
        ASSERT_TRUE(back.load(*sb));
        EXPECT_EQ(back, m);
        EXPECT_EQ(sb->sgetc(), '!');
    }
}

// A count far beyond what the input holds is not taken at its word: the storage stays within
// what the bytes of the input could fill, and the record is incomplete.
TEST(ModelState, BogusCountAsksNoMoreThanTheInputHolds)
{
    // Commit 1, one edge of 2^40 nodes, then a few bytes of node ids.
    const std::string bytes = unhex("01 01 80 80 80 80 80 20 01 01 01 01 01 01 01 01");
    for (bool memory : {true, false}) {
        model_state back;
        std::stringbuf plain{bytes};
        auto mem = vorn::make_streambuf(vorn::test::make_mem_file(bytes));
        EXPECT_FALSE(back.load(memory ? static_cast<std::streambuf&>(*mem) : plain));
        ASSERT_EQ(back.edges.size(), 1u);
        EXPECT_LE(back.edges[0].nodes.capacity() * sizeof(vorn::node_id), std::size_t{1} << 16);
    }
}

} // namespace
