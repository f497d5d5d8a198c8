/*
 * Pins the word format that group_node_list writes and expand_node_list reads back: groups of one
 * header word and its data words, which hold differences from the identifier before. Fixed rows
 * check the exact words in both directions, malformed lists must be refused, and random lists must
 * come back sorted with their duplicates kept. The last test expects upgrade to turn an older
 * delta's plain node list into this format.
 */
#include "vorn-test/seed.hh"
#include "vorn/delta.hh"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace {

using words = std::vector<std::uint32_t>;
using ids = std::vector<vorn::node_id>;

// Both ends are included, so range(1, 97) holds 97 identifiers; a first above last gives an empty
// list.
ids range(vorn::node_id first, vorn::node_id last)
{
    ids v;
    for (auto i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

TEST(GroupedNodes, WorkedLists)
{
    ids scattered33;
    for (vorn::node_id i = 0; i < 33; ++i)
        scattered33.push_back(10 + 3 * i);
    // A literal group holds at most 32 words (header 31), so the 33rd identifier needs a group of
    // its own.
    words literal32{31, 10};
    literal32.insert(literal32.end(), 31, 3);
    literal32.insert(literal32.end(), {0, 3});

    struct row {
        ids in;
        words out;
    };
    // A header below 32 starts a literal group of header + 1 differences; 32 to 127 starts a run
    // of header - 30 consecutive identifiers, with one word for its start. In {33, 7, 0, 11} the
    // 33 is a run of three from 7, so 7, 8, 9; the 0 then announces one difference, 9 + 11 = 20.
    const row rows[] = {
        {{}, {}},
        {{7, 9, 8, 20}, {33, 7, 0, 11}},
        {range(1, 97), {127, 1}},
        {range(1, 98), {127, 1, 0, 1}},
        {range(1, 96), {126, 1}},
        {{1, 3, 5, 6, 7, 10}, {1, 1, 2, 33, 2, 0, 3}},
        {{5, 5}, {1, 5, 0}},
        {{5, 5, 6}, {0, 5, 32, 0}},
        {{1, 2, 3, 7, 9}, {33, 1, 1, 4, 2}},
        {{42}, {0, 42}},
        {{0xFFFFFFFE, 0xFFFFFFFF}, {32, 0xFFFFFFFE}},
        {scattered33, literal32},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(vorn::group_node_list(r.in), r.out);
        ids back;
        ASSERT_TRUE(vorn::expand_node_list(r.out, back));
        ids sorted = r.in;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(back, sorted);
    }
}

TEST(GroupedNodes, InvalidListsAreRefused)
{
    const words bad[] = {
        {128, 1},       // header too large
        {200},     {0}, // literal group without its word
        {2, 1, 1},      // literal group of three with two words
        {40},           // run without its first word
    };
    for (const auto& w : bad) {
        ids out;
        EXPECT_FALSE(vorn::expand_node_list(w, out)) << w.size();
    }
}

// Group then expand gives back the sorted input, for lists mixing duplicates, runs around the
// longest run (96 to 98) and scattered identifiers.
TEST(GroupedNodes, GroupThenExpandRestoresSortedInput)
{
    const unsigned seed = vorn::test::test_seed();
    std::mt19937 rng{seed};
    for (int round = 0; round < 400; ++round) {
        ids in;
        const int pieces = static_cast<int>(rng() % 12);
        for (int p = 0; p < pieces; ++p) {
            vorn::node_id base = rng() % 4 == 0 ? 0xFFFFFF00u + rng() % 200 : rng() % 100000;
            switch (rng() % 4) {
            case 0: { // a run, often at the longest-run boundary
                const unsigned lens[] = {2, 3, 31, 32, 33, 96, 97, 98, 195};
                unsigned len = lens[rng() % 9];
                for (unsigned k = 0; k < len; ++k)
                    in.push_back(base + k);
                break;
            }
            case 1: // duplicates
                in.insert(in.end(), 1 + rng() % 4, base);
                break;
            default: // scattered
                for (unsigned k = 0, n = rng() % 40; k < n; ++k)
                    in.push_back(static_cast<vorn::node_id>(rng()) % (rng() % 2 ? 1000u : ~0u));
            }
        }
        std::shuffle(in.begin(), in.end(), rng);
        words w = vorn::group_node_list(in);
        // Steps from header to header: a literal header h has h + 1 words behind it, a run has
        // one. For {33, 7, 0, 11} i goes 0, 2, 4.
        for (std::size_t i = 0; i < w.size();) {
            ASSERT_LT(w[i], 128u);
            i += w[i] < 32 ? w[i] + 2 : 2;
        }
        ids back;
        ASSERT_TRUE(vorn::expand_node_list(w, back));
        std::sort(in.begin(), in.end());
        ASSERT_EQ(back, in) << "seed " << seed << " round " << round;
    }
}

TEST(GroupedNodes, UpgradeOfOlderReset)
{
    vorn::delta<vorn::delta_type::reset_proofread_0_> old{{7, 9, 8}, {{9, "state"}}};
    auto d = vorn::upgrade(old);
    EXPECT_EQ(d.nodes, (words{33, 7}));
    EXPECT_EQ(d.props, old.props);
}

} // namespace
