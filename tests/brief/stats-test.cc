/*
 * Checks cable length, SWC loading and the sparsity counts, first on tiny trees with hand-computed
 * answers. The loader runs on real files in a temporary directory and its error texts are compared
 * word for word. The sparsity results are then compared on random clouds with a quadratic recount,
 * which uses no cells and so can expose a neighbour lost at a cell border.
 */
#include "brief-util.hh"
#include "brief/stats.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cli.hh"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace {

using namespace vorn::brief;
using vorn::test::arbor_of;

TEST(CableLength, SumsEveryEdge)
{
    EXPECT_EQ(cable_length(arbor_of({{0, 0, 0, -1}, {3, 4, 0, 0}})), 5.0);
    // Two trees in one arbor: 5 from the first, 2 + 1 from the second. Roots add no edge.
    EXPECT_EQ(cable_length(arbor_of(
                  {{0, 0, 0, -1}, {3, 4, 0, 0}, {0, 0, 0, -1}, {0, 0, 2, 2}, {0, 1, 2, 3}})),
              8.0);
    EXPECT_EQ(cable_length(arbor_of({{1, 1, 1, -1}})), 0.0);
}

TEST(LoadSwc, Errors)
{
    vorn::test::temp_dir dir;
    dir.write("a.swc", "1 1 0 0 0 1 -1\n2 1 3 4 0 1 1\n");
    // The id 2 also occurs in a.swc, so loading both files into one arbor collides.
    dir.write("b.swc", "2 1 0 0 0 1 -1\n");
    dir.write("empty.swc", "# no nodes\n");
    // Node 3 names parent 2, which no row of the file defines.
    dir.write("bad.swc", "1 1 0 0 0 1 -1\n3 1 0 0 0 1 2\n");
    dir.write("x.GZ", "1 1 0 0 0 1 -1\n");
    dir.write("junk.swc.gz", "not gzip\n");
    // Loads the named files in turn into one arbor and returns the first error's text, or "ok"
    // with the total node count.
    auto msg = [&](std::vector<const char*> names) -> std::string {
        ArborData a;
        try {
            for (auto* n : names)
                load_swc(a, (dir / n).string());
        } catch (const vorn::reported_error& e) {
            return e.what();
        }
        return "ok " + std::to_string(a.nodes.size());
    };
    EXPECT_EQ(msg({"a.swc"}), "ok 2");
    EXPECT_EQ(msg({"x.GZ"}), "ok 1"); // plain text: the gzip extension is ".gz" exactly
    EXPECT_EQ(msg({"a.swc", "b.swc"}), "dup node");
    EXPECT_EQ(msg({"bad.swc"}), "Failed to read swc file.");
    EXPECT_EQ(msg({"junk.swc.gz"}), "Failed to read swc file.");
    EXPECT_EQ(msg({"missing.swc"}), "cannot open file: \"" + (dir / "missing.swc").string() + "\"");
    EXPECT_EQ(msg({"empty.swc"}), "empty SWC file: \"" + (dir / "empty.swc").string() + "\"");
}

TEST(Sparsity, Cells)
{
    // The expected values follow v / 32 rounded to nearest with halves away from zero: 16 gives
    // 0.5 and so cell 1, 47.9 gives just under 1.5 and so cell 1. Huge coordinates saturate at the
    // same magnitude on both sides.
    const std::pair<double, int> cases[] = {
        {16, 1},   {-16, -1}, {15.9, 0},           {-15.9, 0},           {48, 2},
        {47.9, 1}, {0, 0},    {1e300, 2147483647}, {-1e300, -2147483647}};
    for (auto [v, c] : cases)
        EXPECT_EQ(cell_of(v), c) << v;
}

TEST(Sparsity, SmallCases)
{
    // A lone node: type 1, radius 0. A node exactly r away is not counted.
    auto res = sparsity(arbor_of({{0, 0, 0, -1}}), 5);
    EXPECT_EQ(res.nodes[0].nadj, 1u);
    EXPECT_EQ(res.nodes[0].len, 0.0);
    EXPECT_EQ(res.max_count, 1u);
    ArborData two = arbor_of({{0, 0, 0, -1}, {5, 0, 0, 0}});
    EXPECT_EQ(sparsity(two, 5).nodes[0].nadj, 1u);
    auto r6 = sparsity(two, 5.0001);
    EXPECT_EQ(r6.nodes[0].nadj, 2u);
    // The edge counts in full because both of its ends lie within the radius.
    EXPECT_EQ(r6.nodes[1].len, 5.0);
    std::ostringstream out;
    write_sparsity(two, r6, out);
    // The neighbour count stands in the second column and the length in the sixth; ids and parents
    // are written from 1, with -1 kept for a root.
    EXPECT_EQ(out.str(), "1 2 0.0000 0.0000 0.0000 5 -1\n2 2 5.0000 0.0000 0.0000 5 1\n");
}

// Against the direct definition, on clouds spread over many cells and radii that reach far.
TEST(Sparsity, MatchesBruteForce)
{
    unsigned seed = vorn::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 12; round++) {
        int n = std::uniform_int_distribution<int>(1, 700)(rng);
        double spread = std::uniform_real_distribution<double>(5, 400)(rng);
        std::uniform_real_distribution<double> coord(-spread, spread);
        std::vector<std::array<double, 4>> rows;
        for (int i = 0; i < n; i++) {
            // Testing i == 0 first avoids a remainder by zero. Other parents are drawn from
            // earlier rows, and about one row in ten starts a new tree.
            double par = i == 0 || rng() % 10 == 0 ? -1 : static_cast<double>(rng() % i);
            rows.push_back({coord(rng), coord(rng), coord(rng) * 0.3, par});
        }
        // Some nodes on cell borders and some coincident.
        rows.push_back({16, -16, 48, 0});
        // The size is read before the push, so the parent is the coincident row just added and the
        // edge has length zero.
        rows.push_back({16, -16, 48, static_cast<double>(rows.size() - 1)});
        ArborData a = arbor_of(rows);
        // The radius can reach 400, so a search may have to span many cells.
        double r = std::uniform_real_distribution<double>(0.5, spread)(rng);
        auto res = sparsity(a, r);
        for (std::size_t i = 0; i < a.nodes.size(); i++) {
            std::vector<char> in(a.nodes.size());
            std::uint32_t count = 0;
            for (std::size_t j = 0; j < a.nodes.size(); j++) {
                double d2 = 0;
                for (int c = 0; c < 3; c++)
                    d2 += std::pow(a.nodes[j].pos[c] - a.nodes[i].pos[c], 2);
                // Strict, so a node exactly r away stays out, while the node itself, at distance
                // 0, is counted.
                if (d2 < r * r) {
                    in[j] = 1;
                    count++;
                }
            }
            double len = 0;
            for (std::size_t j = 0; j < a.nodes.size(); j++) {
                auto p = a.nodes[j].par_id;
                // An edge with one end outside the radius adds nothing; it is not clipped at the
                // sphere.
                if (in[j] && p != -1 && in[static_cast<std::size_t>(p)])
                    len += distance(a.nodes[j].pos, a.nodes[static_cast<std::size_t>(p)].pos);
            }
            ASSERT_EQ(res.nodes[i].nadj, count) << "node " << i << " r " << r;
            // The lengths may be summed in another order, so they agree only up to rounding; the 1
            // keeps the tolerance above zero when the length is 0.
            ASSERT_NEAR(res.nodes[i].len, len, 1e-9 * (1 + len));
        }
    }
}

} // namespace
