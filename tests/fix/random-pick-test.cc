// The random pick of a start node.
#include "fix-fixture.hh"
#include "fix/misc/random-pick.hh"

#include <gtest/gtest.h>
#include <set>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;

// A finished stretch 1 .. 5 along x with an open error report on node 3, and an unexamined
// edge 900 .. 901 far away.
void lone_error(model_builder& b)
{
    std::vector<node_attr> pts;
    for (int i = 0; i < 5; ++i)
        pts.push_back(pt(i, 0, 0));
    b.chain(1, pts);
    b.examine({1, 2, 3, 4, 5});
    b.prop(1, "state=end");
    b.prop(5, "state=end");
    b.prop(3, "error=");
    b.chain(900, {pt(1000, 0, 0), pt(1001, 0, 0)});
}

TEST(RandomPick, ErrorsFirst)
{
    model_builder b;
    lone_error(b);
    for (std::uint32_t r : {0u, 1u, 7u})
        EXPECT_EQ(pick_random_node(b.m, true, r, {}), 3u);
    // Not asked for, or with a filter: the error is not looked at.
    const std::set<node_id> far{900, 901};
    EXPECT_TRUE(far.contains(pick_random_node(b.m, false, 5, {})));
    EXPECT_TRUE(
        far.contains(pick_random_node(b.m, true, 5, [](double, double, double) { return true; })));

    // Something that needs work within 40 um on every axis sends the pick to the candidates.
    struct row {
        double dx;
        bool open_near;
    };
    for (const row r : {row{39.9, true}, row{40.5, false}, row{-39.9, true}}) {
        model_builder c;
        lone_error(c);
        c.chain(100, {pt(2 + r.dx, 0, 0), pt(2 + r.dx, 0, 100)}); // 100: open end, unexamined
        const node_id got = pick_random_node(c.m, true, 1, {});
        if (r.open_near)
            EXPECT_NE(got, 3u) << r.dx;
        else
            EXPECT_EQ(got, 3u) << r.dx;
    }

    // An error at an unexamined node always lies near itself.
    model_builder d;
    lone_error(d);
    d.prop(901, "error=");
    d.play(delta<DT::del_patch_>{{{3, "error"}}, {}});
    EXPECT_EQ(pick_random_node(d.m, true, 0, {}), 900u); // the first candidate, not 901
}

// Rejected candidates leave the list (the last one takes their place), and the same random
// number picks again.
TEST(RandomPick, FilterRejections)
{
    model_builder b;
    for (node_id n : {10u, 20u, 30u})
        b.play(delta<DT::add_prop_>{{}, pt(n, 0, 0), "note=x"}, n);
    std::vector<node_id> order;
    for (const auto& [id, v] : b.m._vertices)
        order.push_back(id);
    ASSERT_EQ(order.size(), 3u);
    const node_id a = order[0], bb = order[1];
    std::vector<double> tried;
    auto reject_b = [&](double x, double, double) {
        tried.push_back(x);
        return x != bb;
    };
    EXPECT_EQ(pick_random_node(b.m, false, 4, reject_b), a); // 4 mod 3 = 1: b; then 4 mod 2 = 0
    EXPECT_EQ(tried, (std::vector<double>{double(bb), double(a)}));

    EXPECT_EQ(pick_random_node(b.m, false, 4, [](double, double, double) { return false; }), 0u);
    model_builder none;
    EXPECT_EQ(pick_random_node(none.m, true, 4, {}), 0u);
}

} // namespace
