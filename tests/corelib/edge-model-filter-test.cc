// The visible subset: box rebuilds, incremental updates and their folding at apply.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace vorn;
using vorn::test::at;
using vorn::test::commit_file;
using DT = delta_type;
using box = std::array<double, 6>;

// The chain 1..5 at x = 0 .. 4, with a property on each of nodes 1 and 3.
void build(edge_model& m)
{
    delta<DT::add_edge_> d;
    for (int i = 0; i < 5; ++i)
        d.nodes.push_back(at(i));
    ASSERT_TRUE(vorn::test::replay(m, {commit_file(d, 1),
                                       commit_file(delta<DT::add_prop_>{{1, 0}, {}, "a=1"}, 0),
                                       commit_file(delta<DT::add_prop_>{{3, 0}, {}, "b=2"}, 0)}));
}

struct visible {
    std::set<edge_model::edge_id> edges;
    std::set<node_id> vertices;
    std::set<node_id> prop_nodes;
    friend bool operator==(const visible&, const visible&) = default;
};

visible seen(const edge_model& m)
{
    visible v;
    v.edges.insert(m._filter_edges.begin(), m._filter_edges.end());
    v.vertices.insert(m._filter_vertices.begin(), m._filter_vertices.end());
    for (const auto& p : m._filter_props)
        v.prop_nodes.insert(p.node);
    return v;
}

bool filter_and_apply(edge_model& m, const box* b, const std::vector<mem_file>& commits = {})
{
    bool ok;
    {
        edge_model::loader l(m);
        for (const auto& c : commits)
            EXPECT_TRUE(l.load_file(c));
        EXPECT_TRUE(l.merge());
        ok = b ? l.filter(*b) : l.filter();
    }
    edge_model::updater u(m);
    EXPECT_TRUE(u.apply());
    return ok;
}

TEST(EdgeModelFilter, BoxRebuild)
{
    edge_model m;
    {
        edge_model::loader l(m);
        EXPECT_TRUE(l.filter()); // the initial box is empty
        EXPECT_TRUE(m._filter_edges_d.empty());
    }
    build(m);
    const auto e = m._edges.begin()->first;
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct row {
        box b;
        visible v;
    };
    const row rows[] = {
        {{1.5, -1, -1, 2.5, 1, 1}, {{e}, {}, {3}}}, // an inner point only
        {{2, 0, 0, 2, 0, 0}, {{e}, {}, {3}}},       // a single point: bounds inclusive
        {{-0.5, 0, 0, 0.5, 0, 0}, {{e}, {1}, {1}}}, // the left vertex
        {{5, 0, 0, 9, 0, 0}, {}},                   // nothing
        {{0, 0, 0, 9, -1, 0}, {}},                  // minimum above maximum
        {{-inf, -inf, -inf, inf, inf, inf}, {{e}, {1, 5}, {1, 3}}},
    };
    for (const auto& r : rows) {
        EXPECT_TRUE(filter_and_apply(m, &r.b));
        EXPECT_EQ(seen(m), r.v) << r.b[0] << ".." << r.b[3];
    }
}

TEST(EdgeModelFilter, IncrementalChanges)
{
    edge_model m;
    build(m);
    box b{-0.5, -1, -1, 2.5, 1, 1};
    ASSERT_TRUE(filter_and_apply(m, &b));
    const auto e = m._edges.begin()->first;
    EXPECT_EQ(seen(m), (visible{{e}, {1}, {1, 3}}));

    // Proofreading node 2 re-creates the edge: remove for the old id, add for the new one; a new
    // property inside the box appears, one outside does not.
    {
        edge_model::loader l(m);
        ASSERT_TRUE(l.load_file(commit_file(delta<DT::proofread_>{{2}}, 0)));
        ASSERT_TRUE(l.load_file(commit_file(delta<DT::add_prop_>{{2, 0}, {}, "c"}, 0)));
        ASSERT_TRUE(l.load_file(commit_file(delta<DT::add_prop_>{{5, 0}, {}, "d"}, 0)));
        ASSERT_TRUE(l.filter());
        EXPECT_EQ(m._filter_stat, edge_model::filter_mode::incremental);
        EXPECT_EQ(m._filter_edges_d.at(e), edge_model::filter_op::remove);
        EXPECT_EQ(m._filter_edges_d.size(), 2u);
    }
    {
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
    }
    const auto e2 = m._edges.begin()->first;
    EXPECT_NE(e2, e);
    EXPECT_EQ(seen(m), (visible{{e2}, {1}, {1, 2, 3}}));

    // A pending layer that does not fit the committed one: false, and nothing is folded.
    {
        edge_model::loader l(m);
        m._vertices_d.emplace(99,
                              edge_model::pending<edge_model::vert_info>{edge_model::removed, {}});
        EXPECT_FALSE(l.filter());
        EXPECT_EQ(m._filter_stat, edge_model::filter_mode::none);
        EXPECT_TRUE(m._filter_edges_d.empty() && m._filter_props_d.empty());
        m._vertices_d.clear();
        // A later rebuild that fails leaves the current subset in place too.
        m._vertices_d.emplace(98,
                              edge_model::pending<edge_model::vert_info>{edge_model::removed, {}});
        EXPECT_FALSE(l.filter(b));
        m._vertices_d.clear();
    }
    {
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
    }
    EXPECT_EQ(seen(m), (visible{{e2}, {1}, {1, 2, 3}}));

    // reset_filter empties the subset.
    {
        edge_model::updater u(m);
        u.reset_filter();
        ASSERT_TRUE(u.apply());
    }
    EXPECT_EQ(seen(m), visible{});
}

} // namespace
