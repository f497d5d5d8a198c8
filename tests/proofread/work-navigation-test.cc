// Labels, picks, Skip current node, the span between the positions, and the anchors that keep
// the positions on their nodes across model changes.
#include "fix/misc/positions.hh"
#include "proofread/work/anchors.hh"
#include "proofread/work/navigation.hh"
#include "work-fixture.hh"

#include <gtest/gtest.h>

namespace vorn::proofread::test {
namespace {

using vorn::fix::EdgeStretch;
using vorn::fix::target_edge;

TEST(NodeText, Labels)
{
    model_builder b;
    b.chain(12, {at(0), at(10), at(20)});
    b.prop(13, "error=bad");
    const struct {
        node_id first, second;
        const char* text;
    } rows[] = {
        {0, 0, "@0"},
        {12, 0, "@12"},
        {12, 14, "@12-14"},
        {13, 0, "@13\nerror=bad"},
        {13, 14, "@13-14\nerror=bad"},
        {0, 7, "@7"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(node_text(r.first | std::uint64_t{r.second} << 32, b.m), r.text) << r.text;
    // The pair of a position halfway between two nodes of an edge.
    const auto e = b.edge_of(13);
    const Position half{e, 128 + 64, 0, 0, 0, 1};
    EXPECT_EQ(node_text(node_pair(vorn::fix::make_anchor(half, b.m)), b.m), "@13-14\nerror=bad");
}

// Edges of 7 and of 6 points whose first vertex has a radius of 15 (the points are 10 apart).
struct PickModels {
    model_builder seven, six;
    edge_model::edge_id e7{}, e6{};

    PickModels()
    {
        node_attr first = at(0);
        first.misc.set_radius(15);
        seven.chain(1, {first, at(10), at(20), at(30), at(40), at(50), at(60)});
        six.chain(1, {first, at(10), at(20), at(30), at(40), at(50)});
        e7 = seven.edge_of(2);
        e6 = six.edge_of(2);
    }
};

TEST(PickTarget, SnapsToPointsAndVertices)
{
    PickModels p;
    ASSERT_EQ(p.seven.m._edges.at(p.e7).nodes.front(), 1u);
    const auto on7 = [&](std::uint32_t i, int x) {
        return Position{p.e7, i * 128, x * 1024, 0, 0, 1};
    };
    const auto vertex = [](node_id v, int x) { return Position{0, v, x * 1024, 0, 0, 1}; };
    const struct {
        const char* name;
        const model_builder& b;
        Position pick;
        Position target;
    } rows[] = {
        {"fraction 64 stays on point 3", p.seven, {p.e7, 3 * 128 + 64, 0, 0, 0, 1}, on7(3, 30)},
        {"fraction 65 goes to point 4", p.seven, {p.e7, 3 * 128 + 65, 0, 0, 0, 1}, on7(4, 40)},
        {"7 points: point 1 in the radius", p.seven, {p.e7, 128, 0, 0, 0, 1}, vertex(1, 0)},
        {"6 points: point 1 stays",
         p.six,
         {p.e6, 128, 0, 0, 0, 1},
         Position{p.e6, 128, 10 * 1024, 0, 0, 1}},
        {"last point is the last vertex", p.seven, {p.e7, 6 * 128, 0, 0, 0, 1}, vertex(7, 60)},
        {"beyond the end", p.seven, {p.e7, 9 * 128, 0, 0, 0, 1}, vertex(7, 60)},
        {"a picked inner node", p.seven, {0, 5, 0, 0, 0, 1}, on7(4, 40)},
        {"a picked vertex", p.seven, {0, 7, 0, 0, 0, 1}, vertex(7, 60)},
        {"a free point", p.seven, free_pos(1, 2, 3), free_pos(1, 2, 3)},
    };
    for (const auto& r : rows) {
        const auto t = pick_target(r.pick, r.b.m);
        ASSERT_TRUE(t) << r.name;
        EXPECT_EQ(*t, r.target) << r.name;
    }
}

TEST(PickTarget, StalePicksAreDropped)
{
    PickModels p;
    EXPECT_FALSE(pick_target({p.e7 + 50, 128, 0, 0, 0, 1}, p.seven.m));
    EXPECT_FALSE(pick_target({0, 99, 0, 0, 0, 1}, p.seven.m));
}

TEST(EdgeSpan, Table)
{
    YModel y;
    y.check();
    // Two vertices joined twice, and a cycle of two edges through vertices 20 and 22.
    model_builder twice;
    twice.chain(1, {at(0), at(10), at(20)});
    twice.chain(4, {at(0), at(10, 10), at(20)}, {1, 0}, {3, 0});
    ASSERT_EQ(twice.m._edges.size(), 2u);
    const auto& m = y.m;
    const auto P = [&](node_id n) { return node_pos(m, n); };
    const struct {
        const char* name;
        Position cur, tgt;
        EdgeStretch span;
    } rows[] = {
        {"one edge, forward", P(2), P(3), {y.A, 1, 2}},
        {"one edge, backward", P(6), P(5), {y.B, 2, 1}},
        {"edge to its last vertex", P(2), P(4), {y.A, 1, 3}},
        {"first vertex to edge", P(7), P(5), {y.B, 3, 1}},
        {"two vertices sharing one edge", P(1), P(4), {y.A, 0, 3}},
        {"two edges", P(2), P(5), {}},
        {"a vertex not on the edge", P(2), P(7), {}},
        {"a free point", P(2), free_pos(5, 0, 0), {}},
        {"unset", Position{}, P(2), {}},
        {"a stale edge", Position{99, 128, 0, 0, 0, 1}, P(4), {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(target_edge(r.cur, r.tgt, m), r.span) << r.name;
    EXPECT_EQ(target_edge(node_pos(twice.m, 1), node_pos(twice.m, 3), twice.m), EdgeStretch{});
}

TEST(SkipCurrentNode, SkipsTheSpanAndMovesOn)
{
    YModel y;
    y.check();
    const std::array<double, 6> box{-100, -100, -100, 200, 200, 200};
    std::unordered_set<node_id> skipped{99};
    const auto next = skip_current_node(y.m, node_pos(y.m, 5), node_pos(y.m, 7), 3, skipped, box);
    EXPECT_EQ(skipped, (std::unordered_set<node_id>{99, 5, 6, 7}));
    ASSERT_TRUE(next);
    EXPECT_FALSE(skipped.contains(node_at(*next, y.m)));
    EXPECT_EQ(next->set, 1u);

    // Nothing left inside the box: the caller goes to the next cube.
    skipped.clear();
    const std::array<double, 6> tiny{1000, 1000, 1000, 1001, 1001, 1001};
    EXPECT_FALSE(skip_current_node(y.m, node_pos(y.m, 2), Position{}, 3, skipped, tiny));
    EXPECT_EQ(skipped, (std::unordered_set<node_id>{2}));
}

TEST(Anchors, PendingAndSaved)
{
    model_builder b;
    b.chain(100, {at(0), at(10), at(20), at(30), at(40)});
    b.prop(100, "root");
    const auto& m = b.m;
    const Position old = free_pos(7, 8, 9);
    using vorn::fix::fixup_position;
    EXPECT_EQ(fixup_position(old, {1, 3}, m, 100), node_pos(m, 103));
    EXPECT_EQ(fixup_position(old, {3, 104}, m, 0), node_pos(m, 104));
    EXPECT_EQ(fixup_position(old, {0, 3}, m, 100), old);
    EXPECT_EQ(fixup_position(old, {2, 3}, m, 100), Position{});
    EXPECT_EQ(fixup_position(old, {1, 3}, m, 500), free_pos(7, 8, 9)) << "a node gone";

    // Saved: between two nodes the position stays as it is; on a node it follows the node.
    const auto e = b.edge_of(102);
    const Position half{e, 2 * 128 + 40, 1, 2, 3, 1};
    const auto half_anchor = vorn::fix::make_anchor(half, m);
    EXPECT_EQ(vorn::fix::reanchor_position(half, half_anchor, m), half);
    const Position at102 = node_pos(m, 102);
    auto anchor = vorn::fix::make_anchor(at102, m);
    b.play(delta<delta_type::del_patch_>{{}, {101, 102, 103}});
    EXPECT_EQ(vorn::fix::reanchor_position(at102, anchor, b.m),
              (Position{0, 0, at102.x, at102.y, at102.z, 1}))
        << "a vanished node leaves a free point where it was";
}

TEST(Anchors, VertexMissingFromTheVertexTableFallsBack)
{
    model_builder b;
    b.chain(100, {at(0), at(10), at(20)});
    b.m._vertices.erase(102); // an inconsistent model
    const Position old = free_pos(1, 1, 1);
    EXPECT_EQ(vorn::fix::fixup_position(old, {3, 102}, b.m, 0), old);
}

TEST(Anchors, PublicationSteps)
{
    model_builder b;
    b.chain(1, {at(0), at(10), at(20), at(30)});
    const auto& m = b.m;
    const Position p2 = node_pos(m, 2);
    TrackedPosition cur{p2, vorn::fix::make_anchor(p2, m), {1, 1}};

    // A load publishes other commits: the position follows its node and the pending anchor
    // waits for the result.
    b.chain(10, {at(10), at(10, 5), at(10, 10)}, {2, 0}); // node 2 becomes a vertex
    EXPECT_TRUE(reanchor(cur, m, true, false, 0));
    EXPECT_EQ(cur.pos, node_pos(m, 2));
    EXPECT_EQ(cur.pending.kind, 1u);

    // The own commit, numbered from 10: the pending anchor takes the position to node 11.
    EXPECT_TRUE(reanchor(cur, m, true, true, 10));
    EXPECT_EQ(cur.pos, node_pos(m, 11));
    EXPECT_EQ(cur.pending.kind, 0u);
    EXPECT_EQ(cur.saved.node, 11u);

    // Refused (no own commit), and the caught-up commits removed the node: the saved anchor
    // holds and the pending anchor is dropped, so no stale node stays.
    cur.pending = {3, 3};
    b.play(delta<delta_type::del_patch_>{{}, {2, 10, 11, 11}});
    EXPECT_TRUE(reanchor(cur, m, true, true, 0));
    EXPECT_EQ(cur.pos.edge, 0u);
    EXPECT_EQ(cur.pos.index, 0u);
    EXPECT_EQ(cur.pos.set, 1u);
    EXPECT_EQ(cur.pending.kind, 0u);

    // Nothing published during a load: nothing moves.
    TrackedPosition still{p2, {}, {2, 0}};
    EXPECT_FALSE(reanchor(still, m, false, false, 0));
    EXPECT_EQ(still.pos, p2);
}

} // namespace
} // namespace vorn::proofread::test
