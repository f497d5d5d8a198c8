/*
 * Checks how a session keeps its current and target positions meaningful while the model changes
 * under them. An anchor, a node with an optional neighbour and offset, is taken from a position
 * before an edit; afterwards reanchoring turns the old position and its anchor into a place in the
 * new model. Fixups do the like for a position that waits on a commit's result, and target_edge
 * yields the stretch of one edge between two positions. The fixture tests then drive a session
 * through its setters and compare stored positions, anchors, widget states and pending change
 * marks.
 */
#include "fix-fixture.hh"
#include "session-fixture.hh"

#include <gtest/gtest.h>

namespace vorn::fix::test {
namespace {

// Nodes 1..5 along x at 0..4 um: vertices 1 and 5, one edge.
void chain5(model_builder& b)
{
    b.chain(1, {pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 0), pt(3, 0, 0), pt(4, 0, 0)});
}

Position on_node(const edge_model& m, node_id n)
{
    return position_of_node(n, {}, m);
}

TEST(Positions, AnchorsAndReanchoring)
{
    model_builder b;
    chain5(b);
    const auto& m = b.m;
    const auto e = b.edge_of(3);
    const Position at3{e, 2 * 128, pt(2, 0, 0).ipos[0], 0, 0, 1};
    // An index counts 128 steps per node interval: 2 * 128 + 64 = 320 is halfway from list index 2
    // to 3, so the anchor has offset 64. Coordinates count 1024 per um, which puts 2.5 um at 2560.
    const Position mid34{e, 2 * 128 + 64, 2560, 0, 0, 1};
    const Position at5 = on_node(m, 5);
    // Edge 0 marks a position off any edge's interior: its index is then a vertex's node id, or 0
    // for a free point that has only coordinates.
    ASSERT_EQ(at5.edge, 0u);
    ASSERT_EQ(at5.index, 5u);
    const Position free{0, 0, 7, 8, 9, 1};

    EXPECT_EQ(make_anchor(at3, m), (PositionAnchor{3, 0, 0}));
    EXPECT_EQ(make_anchor(mid34, m), (PositionAnchor{3, 4, 64}));
    EXPECT_EQ(make_anchor(at5, m), (PositionAnchor{5, 0, 0}));
    EXPECT_EQ(make_anchor(free, m), PositionAnchor{});
    EXPECT_EQ(make_anchor({e + 100, 0, 0, 0, 0, 1}, m), PositionAnchor{}); // no such edge

    // Anchors must be taken while the edge still has its old node list; once the branch splits it,
    // the same edge and index may mean another node or none.
    const auto a3 = make_anchor(at3, m), a34 = make_anchor(mid34, m), a5 = make_anchor(at5, m);
    const auto a4 = make_anchor({e, 3 * 128, 0, 0, 0, 1}, m);
    const Position at4{e, 3 * 128, 3072, 0, 0, 1};

    // A branch at node 3 splits the edge: node 4 now lies on another edge, or another index.
    b.chain(6, {pt(2, 0, 0), pt(2, 1, 0)}, {3, 0});
    const Position moved4 = reanchor_position(at4, a4, m);
    EXPECT_EQ(moved4, on_node(m, 4));
    // Shifting by 7 drops the 128 steps of the offset and leaves the index into the edge's node
    // list.
    EXPECT_EQ(m._edges.at(moved4.edge).nodes.at(moved4.index >> 7), 4u);
    EXPECT_EQ(moved4.x, 3072);
    // Node 3 became a vertex.
    EXPECT_EQ(reanchor_position(at3, a3, m), (Position{0, 3, 2048, 0, 0, 1}));
    // Between two nodes: kept while its edge still joins them there, else back on its node.
    const Position r34 = reanchor_position(mid34, a34, m);
    EXPECT_EQ(make_anchor(r34, m).node, 3u);
    if (r34 != mid34) {
        EXPECT_EQ(r34, on_node(m, 3));
    }
    EXPECT_EQ(reanchor_position(free, {}, m), free);

    // Removing node 5 (and the link 4-5): the vertex position becomes a free point where it was;
    // a position between 4 and 5 falls back to node 4, now an end.
    const Position mid45{moved4.edge, moved4.index + 32, 3500, 0, 0, 1};
    const auto a45 = make_anchor(mid45, m);
    // Adding 32 steps assumes that node 5 follows node 4 in the new edge's list; this assertion
    // stops the test if the order is reversed.
    ASSERT_EQ(a45, (PositionAnchor{4, 5, 32}));
    b.play(delta<DT::del_patch_>{{}, {4, 5, 5}});
    EXPECT_EQ(reanchor_position(at5, a5, m), (Position{0, 0, at5.x, at5.y, at5.z, 1}));
    EXPECT_EQ(reanchor_position(mid45, a45, m), on_node(m, 4));
    EXPECT_EQ(on_node(m, 4).edge, 0u);
}

TEST(Positions, Fixups)
{
    model_builder b;
    chain5(b);
    const auto& m = b.m;
    const Position old{0, 0, 11, 12, 13, 1};
    struct Case {
        const char* name;
        PositionFixup f;
        // Added to the fixup's number for kind 1: 1 + 2 gives node 3. Kind 3 carries the node id
        // itself.
        node_id nid0;
        Position want;
    };
    const Case cases[] = {
        {"kind 0 keeps the position", {0, 4}, 2, old},
        {"kind 1: the commit's new node", {1, 2}, 1, on_node(m, 3)},
        {"kind 3: an existing node", {3, 5}, 0, on_node(m, 5)},
        {"kind 3 of a node the model lacks: a free point", {3, 99}, 0, {0, 0, 11, 12, 13, 1}},
        {"kind 3 of node 0: cleared", {3, 0}, 0, {}},
        {"kind 2: cleared", {2, 3}, 1, {}},
        {"any other kind: cleared", {7, 3}, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fixup_position(old, c.f, m, c.nid0), c.want);
    }
}

TEST(Positions, TargetEdge)
{
    model_builder b;
    chain5(b);
    b.prop(1, "root"); // keeps vertex 1 when a second edge meets it
    b.chain(6, {pt(0, 0, 0), pt(0, 1, 0)}, {1, 0});
    const auto& m = b.m;
    const auto e = b.edge_of(3), f = b.edge_of(7);
    const Position v1{0, 1, 0, 0, 0, 1}, v5{0, 5, 0, 0, 0, 1}, v7{0, 7, 0, 0, 0, 1};
    // The 5 extra steps are dropped in the result: 133 >> 7 is 1, so the stretch starts at node
    // index 1.
    const Position p2{e, 1 * 128 + 5, 0, 0, 0, 1}, p4{e, 3 * 128, 0, 0, 0, 1};
    const Position free{0, 0, 1, 1, 1, 1}, none{};
    const std::uint32_t n = static_cast<std::uint32_t>(m._edges.at(e).nodes.size());
    // Either end of the chain may be the edge's left one, so expected indices of end vertices
    // depend on it. With n = 5 and vertex 1 on the left, vertex 5 has index 4, otherwise 0.
    const bool left1 = m._edges.at(e).left == 1;
    struct Case {
        const char* name;
        Position cur, tgt;
        EdgeStretch want;
    };
    const Case cases[] = {
        {"both on the edge", p2, p4, {e, 1, 3}},
        {"edge and its end vertex", p4, v5, {e, 3, left1 ? n - 1 : 0}},
        {"end vertex and the edge", v1, p2, {e, left1 ? 0 : n - 1, 1}},
        {"two vertices sharing one edge", v1, v5, {e, left1 ? 0 : n - 1, left1 ? n - 1 : 0}},
        {"two vertices without a common edge", v5, v7, {}},
        {"a vertex that is not an end of the edge", p2, v7, {}},
        {"edges differ", p2, {f, 0, 0, 0, 0, 1}, {}},
        {"a free point lies on no edge", free, p2, {}},
        {"no position", none, p2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(target_edge(c.cur, c.tgt, m), c.want);
    }
}

// Gives each test a session at stage 2 whose model holds the five-node chain, rooted at node 1.
// Setup applies the pending state changes, so later checks see just what the test itself causes.
struct SessionFixture : ::testing::Test {
    QObject window;
    TestSession s;
    void SetUp() override
    {
        s.set_window(&window);
        ASSERT_TRUE(vorn::test::replay(
            s._model,
            {vorn::test::commit_file(
                delta<DT::add_edge_>{
                    {}, {}, {pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 0), pt(3, 0, 0), pt(4, 0, 0)}},
                1)}));
        ASSERT_TRUE(vorn::test::replay(
            s._model, {vorn::test::commit_file(delta<DT::add_prop_>{{1, 0}, {}, "root"}, 0)}));
        s.set_conn_stage(2);
        s._state_man.apply();
    }
    // Looked up through node 3, which is inside the chain; the end nodes are vertices and don't
    // belong to a single edge in this way.
    edge_model::edge_id edge() const { return s._model._nodes.at(3).edge; }
};

TEST_F(SessionFixture, SetTarget)
{
    auto& a = s.adapter();
    const auto e = edge();
    // The list rows hold such root ids, which is how a target on an edge finds its neuron's row.
    const node_id neuron = s._model._edges.at(e).cc_root;
    ASSERT_NE(neuron, 0u);
    const Position p3{e, 2 * 128, 2048, 0, 0, 1};

    // A set target empties the selection and selects the neuron's only row.
    a.rows = {neuron + 1, neuron, neuron + 2};
    s._selection.push_back({2, pt(1, 0, 0)});
    s.set_target(p3);
    EXPECT_EQ(s._tgt, p3);
    EXPECT_TRUE(s._selection.empty());
    EXPECT_EQ(s._tgt_anchor, (PositionAnchor{3, 0, 0}));
    EXPECT_EQ(a.selected_rows, std::vector<int>{1});
    EXPECT_TRUE(s._list_guard);
    EXPECT_TRUE(a._ui.neuron_create->enabled);

    // The same target again marks nothing: no callback runs, the selection stays.
    const int sets = a._ui.goto_target->sets;
    s._selection.push_back({2, pt(1, 0, 0)});
    s.set_target(p3);
    EXPECT_EQ(a._ui.goto_target->sets, sets);
    EXPECT_EQ(s._selection.size(), 1u);

    // An unset target keeps the selection; the targeted rules follow.
    s.set_target({});
    EXPECT_EQ(s._selection.size(), 1u);
    EXPECT_FALSE(a._ui.neuron_create->enabled);

    // Two rows of the same neuron: the list is left alone.
    a.rows = {neuron, neuron};
    // Row 1 is still recorded from the first target, so it must be cleared for the empty check to
    // mean anything.
    a.selected_rows.clear();
    s.set_target({0, 1, 0, 0, 0, 1});
    EXPECT_TRUE(a.selected_rows.empty());
    // No apply() is called in this test: the setter has to apply its own marks before it returns.
    EXPECT_EQ(s._state_man.changes(), 0u);
}

TEST_F(SessionFixture, SetCurrentDropsTheCandidatePath)
{
    const auto e = edge();
    // A pending fixup would later overwrite the position chosen here, so setting the current
    // position must reset its kind to 0.
    s._cur_fixup = {3, 5};
    s.set_current({e, 3 * 128 + 10, 0, 0, 0, 1});
    EXPECT_EQ(s._cur_anchor, (PositionAnchor{4, 5, 10}));
    EXPECT_EQ(s._cur_fixup.kind, 0u);
    EXPECT_EQ(s._gl_state_man.changes(), 0u) << "an empty path marks nothing";

    s._path.nodes = {pt(0, 0, 0), pt(1, 1, 1)};
    // The path was filled in directly, so its state must be marked and applied by hand before the
    // extend button follows.
    s._state_man.change(s._st_path);
    s._state_man.apply();
    EXPECT_TRUE(s.adapter()._ui.tracing_extend->enabled);
    s.set_current({0, 1, 0, 0, 0, 1});
    EXPECT_TRUE(s._path.nodes.empty());
    // The drawing state is left pending, unlike the widget state, and must hold the path mark
    // alone.
    EXPECT_EQ(s._gl_state_man.changes(), s._gst_path);
    EXPECT_FALSE(s.adapter()._ui.tracing_extend->enabled);
    EXPECT_EQ(s._state_man.changes(), 0u);

    // Go to target moves the current position there.
    s.set_target({e, 128, 1024, 0, 0, 1});
    s.goto_target();
    EXPECT_EQ(s._cur, s._tgt);
    // The anchor has to move along with the position: index 128 is list index 1 with no offset,
    // hence node 2 and no neighbour.
    EXPECT_EQ(s._cur_anchor, (PositionAnchor{2, 0, 0}));
}

} // namespace
} // namespace vorn::fix::test
