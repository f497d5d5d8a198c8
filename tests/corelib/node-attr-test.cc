/*
 * Holds the packed forms of a node's attributes to exact bit patterns: positions as 32-bit fixed
 * point, the radius as a small float inside the attribute word, and links as ordered id pairs.
 * Tables run the encoders over rounding and range edges, and decoding is checked on the same
 * codes.
 */
#include "vorn/node-attr.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <sstream>

namespace {

using vorn::link_id;
using vorn::misc_attr;
using vorn::node_attr;

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(NodeAttr, PositionCodes)
{
    // A position counts 1/1024 steps, so 2560 is 2.5. The two outermost codes on either side are
    // taken by the infinities, and the lowest int32 is NaN.
    EXPECT_EQ(node_attr::ipos_to_double(0x7FFFFFFF), inf);
    EXPECT_EQ(node_attr::ipos_to_double(-0x7FFFFFFF), -inf);
    EXPECT_TRUE(std::isnan(node_attr::ipos_to_double(-0x7FFFFFFF - 1)));
    EXPECT_EQ(node_attr::ipos_to_double(-1), -1.0 / 1024);
    EXPECT_EQ(node_attr::ipos_to_double(2560), 2.5);

    struct row {
        double in;
        std::int32_t out;
    };
    // The last finite code is 0x7FFFFFFE: 2097151.998 * 1024 is 2147483645.95 and rounds to it,
    // while 2097151.9986 gives 2147483646.57 and rounds up into infinity.
    const row rows[] = {
        {std::numeric_limits<double>::quiet_NaN(), -0x7FFFFFFF - 1},
        {inf, 0x7FFFFFFF},
        {-inf, -0x7FFFFFFF},
        {2097151.9990234375, 0x7FFFFFFF},
        {-2097151.9990234375, -0x7FFFFFFF},
        {2097151.9986, 0x7FFFFFFF}, // within half a unit of the limit
        {2097151.998, 0x7FFFFFFE},  // still finite
        {0.5 / 1024, 1},            // halves away from zero
        {-0.5 / 1024, -1},
        {0.49 / 1024, 0},
        {-0.0, 0},
        {std::numeric_limits<double>::denorm_min(), 0},
        {2.5, 2560},
        {-1000.25, -1024256},
    };
    for (const auto& r : rows)
        EXPECT_EQ(node_attr::double_to_ipos(r.in), r.out) << r.in;
}

TEST(MiscAttr, RadiusCodes)
{
    struct row {
        double in;
        std::uint32_t field;
    };
    // The exponent E starts at bit 11 with bias 7, the six-bit mantissa m at bit 5. 2.5 is 2^1 *
    // (1 + 16/64), so E = 8 and m = 16 give 0x4200. For 0.998 the mantissa rounds up to 64 and
    // carries into E, giving 1.0.
    const row rows[] = {
        {1.0, 0x3800},
        {0.5, 0x3000},
        {2.5, 0x4200},
        {3.0, 0x4400},
        {100, 0x6C80},
        {0.01, 0x0520},
        {0.998, 0x3800},
        {0.0, 0},
        {inf, 0xF800},
        {std::numeric_limits<double>::quiet_NaN(), 0xF820},
        {16646144, 0xF7E0},    // largest finite: E = 30, m = 63
        {16777216, 0xF800},    // 2^24 and above: infinity
        {16777000, 0xF800},    // rounds up past the largest
        {0.015625, 0x0800},    // smallest normal
        {0.0156249, 0x0800},   // subnormal rounding up to it
        {1.0 / 4096, 1u << 5}, // smallest subnormal step
        {-1.0, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(misc_attr::double_to_radius(r.in), r.field) << r.in;

    EXPECT_EQ(misc_attr::radius_to_double(0xF800), inf);
    EXPECT_TRUE(std::isnan(misc_attr::radius_to_double((31u << 11) | (5u << 5))));
    EXPECT_EQ(misc_attr::radius_to_double(63u << 5), 63.0 / 4096);
    EXPECT_EQ(misc_attr::radius_to_double(0x0520), 0.010009765625);
    EXPECT_EQ(misc_attr::radius_to_double((30u << 11) | (63u << 5)), 16646144.0);

    // Every finite code decodes and encodes back to itself.
    for (std::uint32_t f = 0; f < (31u << 6); ++f)
        EXPECT_EQ(misc_attr::double_to_radius(misc_attr::radius_to_double(f << 5)), f << 5) << f;
}

TEST(MiscAttr, FieldAccessors)
{
    // The upper half starts all ones to show that setting the type and radius leaves it alone;
    // clearing proofread then drops bit 16 only.
    misc_attr m{0xFFFF0000u};
    m.set_type(2);
    m.set_radius(0.5);
    EXPECT_EQ(m.word(), 0xFFFF3002u);
    EXPECT_EQ(m.type(), 2u);
    EXPECT_TRUE(m.proofread());
    m.set_proofread(false);
    EXPECT_EQ(m.word(), 0xFFFE3002u);
    EXPECT_EQ(m.radius(), 0.5);
}

TEST(NodeAttr, TextForm)
{
    node_attr a{{1024, 2560, 3072}, misc_attr{0x3000u | 2u}};
    std::ostringstream os;
    os << a;
    EXPECT_EQ(os.str(), "(1,2.5,3;2,0.5)");

    std::ostringstream ls;
    ls << link_id{} << ' ' << link_id{5, 0} << ' ' << link_id{9, 8};
    EXPECT_EQ(ls.str(), "@0 @5 @9-8");
}

TEST(LinkId, CanonicalPlaces)
{
    struct row {
        link_id in, out;
        bool changed;
    };
    // Canonical order puts the larger id first, and an equal pair collapses to the node itself,
    // {7, 0}. The return value tells whether anything moved.
    const row rows[] = {
        {{5, 7}, {7, 5}, true},  {{7, 7}, {7, 0}, true},  {{0, 6}, {6, 0}, true},
        {{7, 5}, {7, 5}, false}, {{7, 0}, {7, 0}, false}, {{0, 0}, {0, 0}, false},
    };
    for (const auto& r : rows) {
        link_id l = r.in;
        EXPECT_EQ(l.canonicalize(), r.changed);
        EXPECT_EQ(l, r.out);
    }
}

} // namespace
