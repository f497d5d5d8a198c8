// The traced-cube filter: which log entries count, and the window of cubes around a position.
#include "fix-fixture.hh"
#include "fix/misc/traced-filter.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;

const affine_xform unit = make_xform({1, 1, 1});

AutorecCompleteChecker& checker(position_filter& f)
{
    auto* c = f.target<AutorecCompleteChecker>();
    EXPECT_NE(c, nullptr);
    return *c;
}

TEST(TracedFilter, ReadsTheTracedEntries)
{
    model_builder b;
    for (const char* line :
         {"traced=0:0:0", "traced=0:0:0", "tracedx=64:0:0", "trace=64:0:0", "traced=", "traced=abc",
          "traced= 128:+64:32", "traced=256", "traced=320:5", "traced=7:x:9", "other"})
        b.log(line);
    position_filter f = make_traced_cube_filter(unit, {64, 64, 32}, b.m, 0);
    using K = GridKey<std::uint32_t>;
    std::vector<K> got(checker(f).traced.begin(), checker(f).traced.end());
    std::sort(got.begin(), got.end(), [](const K& a, const K& c) {
        return std::tie(a.x, a.y, a.z) < std::tie(c.x, c.y, c.z);
    });
    // A missing Y or Z comes from the entry before.
    EXPECT_EQ(got,
              (std::vector<K>{{0, 0, 0}, {7, 5, 32}, {128, 64, 32}, {256, 64, 32}, {320, 5, 32}}));
}

TEST(TracedFilter, Window)
{
    // Cubes of 64 x 64 x 32 voxels; every even grid index 0 .. 4 traced on each axis.
    auto grid = [](model_builder& b, bool without_128) {
        for (int i = 0; i <= 4; i += 2)
            for (int j = 0; j <= 4; j += 2)
                for (int k = 0; k <= 4; k += 2)
                    if (!(without_128 && i == 2 && j == 0 && k == 0))
                        b.log("traced=" + std::to_string(64 * i) + ":" + std::to_string(64 * j) +
                              ":" + std::to_string(32 * k));
    };
    model_builder all, gap, none;
    grid(all, false);
    grid(gap, true);
    position_filter f = make_traced_cube_filter(unit, {64, 64, 32}, all.m, 0);
    EXPECT_TRUE(f(130.5, 10.5, 5.5)); // grid (2, 0, 0): x in {0, 2}, y and z in {0}
    EXPECT_TRUE(f(130.5, 200.5, 5.5));
    EXPECT_FALSE(f(330.5, 10.5, 5.5)); // grid 5: needs x index 6
    EXPECT_FALSE(f(-1.5, 10.5, 5.5));  // before the origin: a huge grid index

    position_filter g = make_traced_cube_filter(unit, {64, 64, 32}, gap.m, 0);
    EXPECT_FALSE(g(130.5, 10.5, 5.5));
    using S = GridKey<std::int32_t>;
    EXPECT_TRUE(checker(g).not_complete.contains(S{2, 0, 0}));
    // The same grid index answers from the memo, even where the window would now pass.
    checker(g).traced.insert({128, 0, 0});
    EXPECT_FALSE(g(140.5, 20.5, 7.5));
    EXPECT_TRUE(g(10.5, 20.5, 7.5)); // grid (0, 0, 0) is complete

    // Without entries every query fails, unless the radius leaves no window.
    EXPECT_FALSE(make_traced_cube_filter(unit, {64, 64, 32}, none.m, 0)(1, 1, 1));
    EXPECT_FALSE(make_traced_cube_filter(unit, {64, 64, 32}, none.m, -2)(65, 65, 33));
    EXPECT_TRUE(make_traced_cube_filter(unit, {64, 64, 32}, none.m, -3)(65, 65, 33));

    // One voxel before the origin on x: grid 4294967295 / 64 = 67108863, whose window starts
    // at the key x = (67108863 - 3) * 64 = 4294967040.
    model_builder edge;
    edge.log("traced=4294967040:0:0");
    edge.log("traced=4294967168:0:0"); // (67108863 - 1) * 64
    edge.log("traced=0:0:0");
    position_filter h = make_traced_cube_filter(unit, {64, 64, 64}, edge.m, 0);
    EXPECT_TRUE(h(-1.5, 1, 1));
    // Coordinates that do not fit a voxel number are never complete.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double bad : {nan, std::numeric_limits<double>::infinity(), 3e9, -3e9})
        EXPECT_FALSE(make_traced_cube_filter(unit, {64, 64, 32}, none.m, -3)(bad, 1, 1)) << bad;
}

// The hash mixes the three numbers with the key's own wrap-around and signedness.
TEST(TracedFilter, GridKeyHash)
{
    GridKeyHash h;
    EXPECT_EQ(h(GridKey<std::uint32_t>{1, 2, 3}), std::size_t{1 ^ 13 ^ 26});
    EXPECT_EQ(h(GridKey<std::uint32_t>{0, 0xFFFFFFFFu, 0}), std::size_t{10 ^ 23});
    EXPECT_EQ(h(GridKey<std::int32_t>{-1, -11, -23}), ~std::size_t{0});
    EXPECT_EQ(h(GridKey<std::int32_t>{0, 0x7FFFFFFF, 0}),
              static_cast<std::size_t>(std::int64_t{std::int32_t(0x8000000A) ^ 23}));
}

} // namespace
