// Highlights: the visible subset chosen by graph structure.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn;
using vorn::test::at;
using vorn::test::commit_file;
using DT = delta_type;

struct fixture {
    edge_model m;
    std::vector<mem_file> batch;

    void chain(node_id nid0, int n, link_id left = {}, link_id right = {}, int y = 0)
    {
        delta<DT::add_edge_> d{left, right, {}};
        for (int i = 0; i < n; ++i)
            d.nodes.push_back(at(i, y));
        if (left.first)
            d.nodes.front() = vorn::test::expand(m).attr.at(left.first);
        if (right.first)
            d.nodes.back() = vorn::test::expand(m).attr.at(right.first);
        ASSERT_TRUE(vorn::test::replay(m, {commit_file(d, nid0)}));
    }
    void prop(node_id n, const char* text)
    {
        ASSERT_TRUE(
            vorn::test::replay(m, {commit_file(delta<DT::add_prop_>{{n, 0}, {}, text}, 0)}));
    }
    edge_model::edge_id edge_of(node_id a, node_id b)
    {
        for (const auto& [id, e] : m._edges)
            for (std::size_t i = 0; i + 1 < e.nodes.size(); ++i)
                if ((e.nodes[i] == a && e.nodes[i + 1] == b) ||
                    (e.nodes[i] == b && e.nodes[i + 1] == a))
                    return id;
        ADD_FAILURE() << "no edge " << a << "-" << b;
        return 0;
    }
    // Runs one highlight under a loader and applies it; the visible edges as node pairs of
    // their first two nodes, the visible vertices and the nodes of visible properties.
    template <typename F>
    std::tuple<std::set<std::set<node_id>>, std::set<node_id>, std::set<node_id>> run(F&& f)
    {
        {
            edge_model::loader l(m);
            EXPECT_TRUE(f(l));
        }
        {
            edge_model::updater u(m);
            EXPECT_TRUE(u.apply());
        }
        std::set<std::set<node_id>> edges;
        for (auto id : m._filter_edges) {
            const auto& e = m._edges.at(id);
            edges.insert({e.nodes[0], e.nodes[1]});
        }
        std::set<node_id> verts(m._filter_vertices.begin(), m._filter_vertices.end());
        std::set<node_id> props;
        for (const auto& p : m._filter_props)
            props.insert(p.node);
        return {edges, verts, props};
    }
};

using edges = std::set<std::set<node_id>>;
using nodes = std::set<node_id>;

// A neuron rooted at 1: 1-2-3, 3-4-5, 3-10-11 (properties on 2, 4 and 11), and an orphan piece
// 20-21-22 with a cycle 22-23-20 and a tail 22-30.
void tree(fixture& f)
{
    f.chain(1, 5);
    f.chain(10, 3, {3, 0}, {}, 1);
    f.prop(1, "root=n");
    f.prop(2, "p");
    f.prop(4, "q");
    f.prop(11, "r");
    f.chain(20, 3, {}, {}, 5);
    f.chain(23, 3, {22, 0}, {20, 0}, 6);
    f.chain(30, 2, {22, 0}, {}, 7);
}

TEST(EdgeModelHighlight, NeuronAndOrphan)
{
    fixture f;
    tree(f);
    EXPECT_MODEL_SOUND(f.m);
    const auto a = f.edge_of(1, 2), b = f.edge_of(3, 4), c = f.edge_of(3, 10);
    const auto orphan = f.edge_of(20, 21);

    auto [e1, v1, p1] = f.run([&](auto& l) { return l.highlight_neuron(a, -1); });
    EXPECT_EQ(e1, (edges{{1, 2}}));
    EXPECT_EQ(v1, (nodes{1, 3}));
    EXPECT_EQ(p1, (nodes{1, 2})); // the inner node 2 of a highlighted edge, not 4

    auto [e2, v2, p2] = f.run([&](auto& l) { return l.highlight_neuron(c, 1); });
    EXPECT_EQ(e2, (edges{{1, 2}, {3, 10}}));
    EXPECT_EQ(v2, (nodes{1, 3, 11}));
    EXPECT_EQ(p2, (nodes{1, 2, 11}));

    auto [e3, v3, p3] = f.run([&](auto& l) { return l.highlight_neuron(b, 0); });
    EXPECT_EQ(e3, (edges{{1, 2}, {3, 4}, {3, 10}}));
    EXPECT_EQ(v3, (nodes{1, 3, 5, 11}));

    auto [e4, v4, p4] = f.run([&](auto& l) { return l.highlight_orphan(orphan); });
    const edges piece{{20, 21}, {22, 23}, {22, 30}};
    EXPECT_EQ(e4, piece);
    EXPECT_EQ(v4, (nodes{20, 22, 30}));
    EXPECT_TRUE(p4.empty());
    auto [e5, v5, p5] = f.run([&](auto& l) { return l.highlight_neuron(orphan, 0); });
    EXPECT_EQ(e5, piece);
    EXPECT_EQ(v5, v4);

    // A missing edge is reported, not asserted.
    edge_model::loader l(f.m);
    EXPECT_THROW(l.highlight_orphan(999), std::out_of_range);
}

TEST(EdgeModelHighlight, Loops)
{
    fixture f;
    tree(f);
    // No cycle in a traversed component: nothing recorded, the next apply shows nothing.
    auto [e0, v0, p0] = f.run([&](auto& l) { return l.highlight_loop(0); });
    EXPECT_TRUE(e0.empty() && v0.empty());

    // A cycle 3-4-5-40-11-10-3 (11 becomes an inner node) with the tail 5-6; another neuron
    // 50-51-52 stays out.
    f.chain(40, 3, {5, 0}, {11, 0}, 2);
    f.chain(6, 2, {5, 0}, {}, 3);
    f.chain(50, 3, {}, {}, 9);
    f.prop(50, "root=m");
    EXPECT_MODEL_SOUND(f.m);
    EXPECT_TRUE(f.m._edges.at(f.edge_of(3, 4)).loop);
    auto [e1, v1, p1] = f.run([&](auto& l) { return l.highlight_loop(f.edge_of(1, 2)); });
    EXPECT_EQ(e1, (edges{{1, 2}, {3, 4}, {3, 10}, {5, 6}}));
    EXPECT_EQ(v1, (nodes{1, 3, 5, 6}));

    // Raised parts: the edge of the raised inner node with its ends.
    f.prop(51, "raise");
    auto [e2, v2, p2] = f.run([&](auto& l) { return l.highlight_raised(); });
    EXPECT_EQ(e2, (edges{{50, 51}}));
    EXPECT_EQ(v2, (nodes{50, 52}));
    EXPECT_EQ(p2, (nodes{50, 51}));
}

} // namespace
