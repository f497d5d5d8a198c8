// Smoothing and thinning of found paths.
#include "fix-fixture.hh"
#include "fix/misc/simplify-path.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

using namespace vorn;
using vorn::fix::simplify_path;
using vorn::fix::test::pt;

TEST(SimplifyPath, Cases)
{
    const std::uint32_t r1 = misc_attr::double_to_radius(1);
    // The bits outside the radius show which nodes were rewritten: a moved or smoothed node comes
    // back as r1, an untouched one still equals full.
    const std::uint32_t full = r1 | 3 | misc_attr::proofread_bit; // radius 1, type 3, examined
    struct row {
        const char* what;
        std::vector<node_attr> in, out;
    };
    // In the cost 0.5 row the middle's height is first halved to 0.25, then each end goes a third
    // of the way towards (1, 0.25), which gives x = 1/3 and y = 0.25 / 3. Where no node is
    // removed, the ends keep their place and their whole word.
    const row rows[] = {
        {"two nodes stay as they are",
         {pt(0, 0, 0, full), pt(5, 1, 2, 7)},
         {pt(0, 0, 0, full), pt(5, 1, 2, 7)}},
        {"a straight middle goes, the ends move towards it and keep only their radius",
         {pt(0, 0, 0, full), pt(1, 0, 0, full), pt(2, 0, 0, full)},
         {pt(1 / 3.0, 0, 0, r1), pt(5 / 3.0, 0, 0, r1)}},
        {"ends more than 3 apart: all stay, the middle is smoothed",
         {pt(0, 0, 0, full), pt(2, 1, 0, full), pt(4, 0, 0, full)},
         {pt(0, 0, 0, full), pt(2, 0.5, 0, r1), pt(4, 0, 0, full)}},
        {"cost 0.5 is removed",
         {pt(0, 0, 0), pt(1, 0.5, 0), pt(2, 0, 0)},
         {pt(1 / 3.0, 0.25 / 3, 0), pt(5 / 3.0, 0.25 / 3, 0)}},
        {"cost just above 0.5 stays",
         {pt(0, 0, 0), pt(1, 0.5 + 1 / 1024.0, 0), pt(2, 0, 0)},
         {pt(0, 0, 0), pt(1, (0.5 + 1 / 1024.0) / 2, 0), pt(2, 0, 0)}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(simplify_path(r.in), r.out) << r.what;
}

// A staircase of voxel centres one unit apart thins to a few nodes; its ends move off their
// voxel centres and every node keeps only a radius.
TEST(SimplifyPath, StaircaseThins)
{
    std::vector<node_attr> in;
    // Integer division makes x and y step in turn: (0.5, 0.5), (1.5, 0.5), (1.5, 1.5), up to
    // (10.5, 10.5). Each corner spans a triangle of area 0.5, just low enough to be removed.
    for (int i = 0; i < 21; ++i)
        in.push_back(pt(0.5 + (i + 1) / 2, 0.5 + i / 2, 0.5, 5 | misc_attr::proofread_bit));
    const auto out = simplify_path(in);
    EXPECT_GE(out.size(), 2u);
    EXPECT_LT(out.size(), in.size() / 2);
    EXPECT_NE(out.front(), in.front());
    EXPECT_NE(out.back(), in.back());
    for (const auto& n : out) {
        EXPECT_EQ(n.misc.word() & ~misc_attr::radius_mask, 0u);
        // Every node stays near the diagonal the staircase follows.
        EXPECT_LT(std::abs(n.x() - n.y()), 1.0);
    }
}

TEST(SimplifyPath, TriangleCost)
{
    using vorn::fix::simplify_path_PRIV::triangle_cost;
    // The cost is the area of the triangle: base 2, height 0.5.
    EXPECT_EQ(triangle_cost(pt(0, 0, 0), pt(1, 0.5, 0), pt(2, 0, 0)), 0.5);
    EXPECT_EQ(triangle_cost(pt(0, 0, 0), pt(0, 2, 0), pt(3, 0, 0)), 3);
    // Coinciding nodes have area 0, but outer nodes more than 3 apart make the cost infinite, so
    // long gaps never open; exactly 3, as above, still counts by area.
    EXPECT_EQ(triangle_cost(pt(0, 0, 0), pt(0, 0, 0), pt(3.001, 0, 0)),
              std::numeric_limits<double>::infinity());
}

} // namespace
