// The pending layer's primitive changes, lookups through the layers and edge ids.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn;
using vorn::test::at;
using pos = edge_model::position;

TEST(EdgeModelStructure, NodeStates)
{
    edge_model m;
    {
        edge_model::updater u(m);
        ASSERT_EQ(m.add_vert(1, at(1)), 1u);
        ASSERT_TRUE(u.apply());
    }
    edge_model::updater u(m);
    // Added and removed again in one pending layer: no trace.
    EXPECT_EQ(m.add_vert(5, at(5)), 5u);
    EXPECT_TRUE(m.del_node(5));
    EXPECT_FALSE(m._nodes_d.contains(5));
    // A committed node removed and added again: changed, with the new position.
    EXPECT_TRUE(m.del_node(1));
    EXPECT_FALSE(m.del_node(1));
    EXPECT_FALSE(m.chg_node(1, pos::on_edge(3, 1)));
    EXPECT_EQ(m.node_position(1).raw(), 0u);
    EXPECT_TRUE(m.del_vert(1));
    EXPECT_EQ(m.add_vert(1, at(7)), 1u);
    EXPECT_EQ(m._nodes_d.at(1).state, edge_model::changed);
    EXPECT_EQ(m._vertices_d.at(1).state, edge_model::changed);
    EXPECT_EQ(m.node_position(1), pos::at_vertex(1));
    // Adding a committed node fails.
    EXPECT_TRUE(m.del_node(1) && m.del_vert(1));
    EXPECT_TRUE(m.add_vert(1, at(1)));
    EXPECT_EQ(m.add_vert(1, at(1)), 0u);
    // Copy on write accumulates in one pending record.
    edge_model::vert_info* a = m.chg_vert(1);
    ASSERT_NE(a, nullptr);
    a->attr = at(9);
    EXPECT_EQ(m.chg_vert(1), a);
    EXPECT_EQ(m.get_vertex(1)->attr, at(9));
    EXPECT_EQ(m._vertices.at(1).attr, at(1)); // readers still see the committed record
}

TEST(EdgeModelStructure, EdgeIdsBecomeFreeOnlyWhenPublished)
{
    edge_model m;
    std::vector<edge_model::edge_id> ids;
    {
        edge_model::updater u(m);
        for (node_id n = 1; n <= 20; ++n)
            ASSERT_EQ(m.add_vert(n, at(static_cast<int>(n))), n);
        for (node_id n = 1; n < 20; n += 2)
            ids.push_back(m.connect(n, n + 1, {at(1), at(2)}, {n, n + 1}) ? m._last_edge : 0);
        ASSERT_TRUE(u.apply());
    }
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(m._last_edge, 10u);
    {
        // An edge made and removed in one pending layer parks its id until the apply.
        edge_model::updater u(m);
        edge_model::edge_id e = m.new_edge({3, 4, {3, 4}, {at(3), at(4)}});
        EXPECT_EQ(e, 11u);
        edge_model::edge_info* r = m.get_edge(e) ? m.chg_edge(e) : nullptr;
        EXPECT_EQ(r, &m._edges_d.at(e).value); // same record, nothing allocated
        EXPECT_EQ(m._last_edge, 11u);
        EXPECT_TRUE(m.del_edge(e));
        EXPECT_FALSE(m._edges_d.contains(e));
        EXPECT_EQ(m._free_edges_d, std::vector<edge_model::edge_id>{11});
        EXPECT_TRUE(m._free_edges.empty());
    }
    // Discarded: neither id 11 nor anything else became free.
    EXPECT_TRUE(m._free_edges.empty());
    EXPECT_TRUE(m._free_edges_d.empty());
    {
        edge_model::updater u(m);
        // Releasing committed edges without applying frees nothing either.
        ASSERT_TRUE(m.del_edge(5));
        EXPECT_FALSE(m.del_edge(5));
        EXPECT_FALSE(m.del_edge(77));
    }
    EXPECT_TRUE(m._free_edges.empty());
    EXPECT_TRUE(m._edges.contains(5));
    {
        // Removing edges 5 and then 9 and applying: the next new edges take 5, then 9.
        edge_model::updater u(m);
        for (edge_model::edge_id e : {5u, 9u}) {
            const auto& r = m._edges.at(e);
            ASSERT_TRUE(m.del_edge(e));
            for (auto v : {r.left, r.right}) {
                auto* vr = m.chg_vert(v);
                vr->edges.clear();
            }
        }
        ASSERT_TRUE(u.apply());
        EXPECT_EQ(m._free_edges, (std::vector<edge_model::edge_id>{9, 5}));
    }
    {
        edge_model::updater u(m);
        EXPECT_EQ(m.new_edge({}), 5u);
        EXPECT_EQ(m.new_edge({}), 9u);
        EXPECT_EQ(m.new_edge({}), 12u);
    }
    // The ids drawn by the discarded update are free again.
    EXPECT_EQ(m._free_edges, (std::vector<edge_model::edge_id>{9, 5}));
    EXPECT_MODEL_SOUND(m);
}

TEST(EdgeModelStructure, PositionsAndBoxes)
{
    EXPECT_EQ(pos::on_edge(3, 2).raw(), 3u | (256ull << 32));
    EXPECT_EQ(pos::at_vertex(7).raw(), 7ull << 32);
    EXPECT_FALSE(pos{}.is_vertex());
    edge_model m;
    {
        edge_model::updater u(m);
        m.add_vert(1, at(1, 2, 3));
        m.add_vert(3, at(5, 5, 5));
        ASSERT_TRUE(m.connect(1, 3, {at(1, 2, 3), at(2, 2, 2), at(5, 5, 5)}, {1, 2, 3}));
        ASSERT_TRUE(u.apply());
    }
    edge_model::reader r(m);
    EXPECT_EQ(m.position_attr(m._nodes.at(2)), at(2, 2, 2));
    EXPECT_EQ(m.position_attr(m._nodes.at(3)), at(5, 5, 5));
    EXPECT_THROW(m.position_attr(pos::on_edge(99, 1)), std::out_of_range);
    std::array<node_attr, 2> point{at(2, 2, 2), at(2, 2, 2)};
    EXPECT_TRUE(m.node_in_bbox(point, 2));
    EXPECT_FALSE(m.node_in_bbox(point, 1));
    std::array<node_attr, 2> inverted{at(0, 0, 0), at(9, -1, 9)};
    for (node_id n : {1u, 2u, 3u})
        EXPECT_FALSE(m.node_in_bbox(inverted, n));
}

} // namespace
