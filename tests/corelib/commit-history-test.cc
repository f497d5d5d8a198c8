/*
 * Checks a set of commit ids kept as a base, below which all ids are held, and a sparse list of
 * higher ids, largest first. add extends one or the other, advance_base raises the base and
 * absorbs sparse ids that now adjoin it, and save and load carry the pair as a byte record.
 */
#include "record-bytes.hh"
#include "vorn/commit-history.hh"

#include <gtest/gtest.h>

namespace {

using vorn::commit_history;
using sparse = std::deque<std::uint32_t>;

TEST(CommitHistory, AddAndAdvance)
{
    commit_history h;
    for (std::uint32_t v : {0u, 1u, 2u})
        h.add(v);
    EXPECT_EQ(h, (commit_history{3, {}}));

    commit_history g;
    for (std::uint32_t v : {0u, 5u, 6u})
        g.add(v);
    EXPECT_EQ(g, (commit_history{1, {6, 5}}));
    // The base goes to 5, then takes in 5 and 6 from the sparse ids and ends at 7.
    g.advance_base(5);
    EXPECT_EQ(g, (commit_history{7, {}}));

    commit_history f{5, {9, 7, 6}};
    f.advance_base(6);
    EXPECT_EQ(f, (commit_history{8, {9}}));
    f.advance_base(20);
    EXPECT_EQ(f, (commit_history{20, {}}));
    f.add(30); // a gap: kept apart from the base
    f.add(31);
    EXPECT_EQ(f, (commit_history{20, {31, 30}}));
}

TEST(CommitHistory, TailTip)
{
    commit_history h{5, {7}};
    EXPECT_EQ(h.tail_tip(), 7u);
    h.advance_base(7); // 7 joins the base
    EXPECT_EQ(h, (commit_history{8, {}}));
    EXPECT_EQ(h.tail_tip(), 0u);
    h.add(9);
    h.add(12);
    EXPECT_EQ(h.tail_tip(), 12u);
}

TEST(CommitHistory, Record)
{
    struct row {
        commit_history h;
        const char* bytes;
    };
    // Base, count, then the sparse ids front first, seven bits to a byte, low bits first: 300 is 2
    // * 128 + 44, so AC 02.
    const row rows[] = {
        {{}, "00 00"},
        {{5, {9, 7}}, "05 02 09 07"},
        {{300, {70000, 1000}}, "AC 02 02 F0 A2 04 E8 07"},
        {{1000, {}}, "E8 07 00"},
        {{0, {1, 2, 3}}, "00 03 01 02 03"}, // broken order loads as it is
    };
    for (const auto& r : rows) {
        using vorn_test::hex;
        EXPECT_EQ(hex(vorn_test::saved([&](std::streambuf& sb) { EXPECT_TRUE(r.h.save(sb)); })),
                  r.bytes);
        commit_history back{7, {100, 50, 20, 10, 9}}; // replaced, and shrunk
        // The z must stay unread, which shows that load takes no byte past the record.
        std::stringbuf in{vorn_test::unhex(r.bytes) + "z"};
        ASSERT_TRUE(back.load(in));
        EXPECT_EQ(back, r.h);
        EXPECT_EQ(in.sgetc(), 'z');
    }
    commit_history cut;
    // The count promises two ids and only one follows.
    std::stringbuf part{vorn_test::unhex("05 02 09")};
    EXPECT_FALSE(cut.load(part));
}

TEST(CommitHistoryDeathTest, PreconditionsAreAsserted)
{
    commit_history h{3, {}};
    EXPECT_DEATH(h.add(2), "assertion failed: v>=_base");
    commit_history s{3, {9}};
    EXPECT_DEATH(s.add(9), "assertion failed: v>_sparse.front\\(\\)");
    // Zero is below the base too; the expected text shows that it is tested first.
    EXPECT_DEATH(s.advance_base(0), "assertion failed: v!=0");
    EXPECT_DEATH(s.advance_base(3), "assertion failed: v>_base");
}

} // namespace
