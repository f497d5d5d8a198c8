/*
 * Scores pairs of small in-memory trees against each other and checks the values, the printed
 * lines and the independence from node order. The f1 helper calls f1_value with fresh auxiliary
 * pointers, while the f1score test hands the returned reference data back in to see that it is
 * reused. The random test builds one tree depth first, relists it breadth first and demands
 * bit-identical scores.
 */
#include "brief-util.hh"
#include "brief/f1s.hh"
#include "vorn-test/seed.hh"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace {

using namespace vorn::brief;
using vorn::test::arbor_of;

double f1(const ArborData& ref, const ArborData& in)
{
    // Both pointers start null on each call, so no score can depend on data left by an earlier
    // one.
    aux_ptr ra, ia;
    return f1_value(ref, ra, in, ia);
}

TEST(F1Score, Table)
{
    const double inf = std::numeric_limits<double>::infinity();
    ArborData edge = arbor_of({{0, 0, 0, -1}, {10, 0, 0, 0}});
    struct row {
        const char* what;
        ArborData ref, in;
        double expect;
    } rows[] = {
        {"identical edges", edge, edge, 1.0},
        {"edges 50 apart", edge, arbor_of({{0, 50, 0, -1}, {10, 50, 0, 0}}), 0.5},
        {"edges 1 apart", edge, arbor_of({{0, 1, 0, -1}, {10, 1, 0, 0}}), 1.0},
        {"roots over 100 apart", edge, arbor_of({{0, 500, 0, -1}, {10, 500, 0, 0}}), -inf},
        // A second tree in the input is never visited and does not count.
        {"other trees ignored", edge,
         arbor_of({{0, 0, 0, -1}, {10, 0, 0, 0}, {0, 0, 0, -1}, {0, 0, 30, 2}}), 1.0},
    };
    for (auto& r : rows) {
        double v = f1(r.ref, r.in);
        // The difference of two equal infinities is NaN, so -inf is compared exactly instead of
        // with a tolerance.
        if (std::isinf(r.expect))
            EXPECT_EQ(v, r.expect) << r.what;
        else
            EXPECT_NEAR(v, r.expect, 1e-12) << r.what;
    }
}

TEST(F1Score, PrintsOneLinePerInputAndKeepsTheReferenceData)
{
    ArborData ref = arbor_of({{0, 0, 0, -1}, {10, 0, 0, 0}});
    std::ostringstream out;
    auto [ra, ia] = f1score(ref, nullptr, ref, nullptr, out);
    ASSERT_TRUE(ra);
    // Only the reference pointer is passed back; the input changed, so its own data starts from
    // null again.
    auto [ra2, ia2] = f1score(ref, ra, arbor_of({{0, 50, 0, -1}, {10, 50, 0, 0}}), nullptr, out);
    EXPECT_EQ(ra2.get(), ra.get());
    EXPECT_EQ(out.str(), "1.000000\n0.500000\n");
}

// A random tree in breadth-first (or any parent-first) order scores the same as the same tree
// listed depth first, and the score is deterministic.
TEST(F1Score, ListingOrderDoesNotMatter)
{
    unsigned seed = vorn::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::normal_distribution<double> step(0, 2);
    for (int round = 0; round < 10; round++) {
        int n = std::uniform_int_distribution<int>(2, 120)(rng);
        // A depth-first tree: each node's parent is on the path to the node before it.
        std::vector<std::array<double, 4>> dfs{{0, 0, 0, -1}};
        std::vector<int> path{0};
        for (int i = 1; i < n; i++) {
            // Keeps between one and all of the path's nodes, so the root always remains. With path
            // {0, 1, 2} and a remainder of 0, node 3 hangs from node 0 and the path becomes {0,
            // 3}.
            path.resize(1 + rng() % path.size());
            int p = path.back();
            auto& pp = dfs[static_cast<std::size_t>(p)];
            dfs.push_back({pp[0] + 3 + step(rng), pp[1] + step(rng), pp[2] + step(rng), 1.0 * p});
            path.push_back(i);
        }
        // The same tree listed breadth first.
        std::vector<std::vector<int>> kids(dfs.size());
        for (std::size_t i = 1; i < dfs.size(); i++)
            kids[static_cast<std::size_t>(dfs[i][3])].push_back(static_cast<int>(i));
        std::vector<int> order{0}, new_index(dfs.size());
        // The list grows while it is walked, hence the index and the size reread on each pass.
        for (std::size_t k = 0; k < order.size(); k++)
            for (int c : kids[static_cast<std::size_t>(order[k])])
                order.push_back(c);
        std::vector<std::array<double, 4>> bfs;
        for (std::size_t k = 0; k < order.size(); k++) {
            new_index[static_cast<std::size_t>(order[k])] = static_cast<int>(k);
            auto row = dfs[static_cast<std::size_t>(order[k])];
            // A parent precedes its children in the order, so its new index is already set here;
            // the root keeps -1.
            if (row[3] >= 0)
                row[3] = new_index[static_cast<std::size_t>(row[3])];
            bfs.push_back(row);
        }
        ArborData ref = arbor_of(dfs), ref_b = arbor_of(bfs);
        std::vector<std::array<double, 4>> moved = dfs;
        for (auto& r : moved)
            r[1] += 0.7;
        ArborData in = arbor_of(moved);
        // The third call repeats the first to show the score is deterministic.
        double a = f1(ref, in), b = f1(ref_b, in), c = f1(ref, in);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
        EXPECT_NEAR(f1(ref, ref), 1.0, 1e-9);
    }
}

} // namespace
