// The search state shared by the next-place searches: candidates, frontiers, graph distances.
#include "fix-fixture.hh"
#include "fix/misc/node-search.hh"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using namespace vorn::fix::test;

std::vector<node_attr> row_of(int n, double y = 0)
{
    std::vector<node_attr> pts;
    for (int i = 0; i < n; ++i)
        pts.push_back(pt(i, y, 0));
    return pts;
}

std::map<node_id, double> distances(const edge_model& m, node_id c)
{
    NodeSearchState st(m, node_attributes(m, c));
    st.compute_distances(c);
    return {st.distmap.begin(), st.distmap.end()};
}

TEST(NodeSearch, GraphDistances)
{
    using D = std::map<node_id, double>;
    // A vertex with edges of 5 and 3 points.
    model_builder a;
    a.chain(1, row_of(5));
    a.chain(10, row_of(3, 5), {5, 0});
    a.prop(5, "root=c"); // keeps 5 a vertex
    EXPECT_EQ(distances(a.m, 5), (D{{5, 0}, {1, 4}, {11, 2}}));

    // Point 2 of an edge of 6 points: both ends negative; points along it count from point 2.
    model_builder b;
    b.chain(20, row_of(6));
    EXPECT_EQ(distances(b.m, 22), (D{{20, -2}, {25, -3}}));
    NodeSearchState st(b.m, node_attributes(b.m, 22));
    st.compute_distances(22);
    const auto& e = b.m._edges.at(b.edge_of(22));
    EXPECT_EQ(st.graph_distance(e, 4), 2);
    EXPECT_EQ(st.graph_distance(e, 0), 2);
    EXPECT_EQ(st.root, 0u);

    // Two edges (5 and 9 points) from vertex 1 to vertex 5: the first listed at 1 gives 5 its
    // distance, the second is ignored. Elsewhere the distance runs linearly along an edge.
    model_builder c;
    c.chain(1, row_of(5));
    c.chain(10, row_of(9, 3), {1, 0}, {5, 0});
    c.prop(1, "root=r");
    const auto& refs = c.m._vertices.at(1).edges;
    ASSERT_EQ(refs.size(), 2u);
    const double first = double(c.m._edges.at(refs[0].edge).points.size()) - 1;
    EXPECT_EQ(distances(c.m, 1), (D{{1, 0}, {5, first}}));
    NodeSearchState sc(c.m, node_attributes(c.m, 1));
    sc.compute_distances(1);
    EXPECT_EQ(sc.root, 1u);
    const auto& e9 = c.m._edges.at(c.edge_of(12));
    EXPECT_EQ(sc.graph_distance(e9, 2), first * 2 / 8);

    EXPECT_THROW(distances(c.m, 999), std::out_of_range);
}

TEST(NodeSearch, FrontierPoints)
{
    const std::uint32_t E = misc_attr::proofread_bit, U = 0;
    struct row {
        std::vector<std::uint32_t> marks;
        std::vector<std::size_t> want;
    };
    const row rows[] = {
        {{E, U, U, E}, {0, 3}},    {{U, E}, {0}}, {{U, U, U, U}, {0, 3}}, {{E, E, E}, {}},
        {{U, U, E, U}, {0, 2, 2}},
    };
    for (const auto& r : rows) {
        edge_model::edge_info e;
        for (auto m : r.marks)
            e.points.push_back(node_attr{{}, misc_attr{m}});
        std::vector<std::size_t> got;
        for_each_frontier_point(e, [&](std::size_t k) { got.push_back(k); });
        EXPECT_EQ(got, r.want) << testing::PrintToString(r.marks);
    }
}

// A smaller priority wins, then a smaller distance; on a tie the first offer stays. Each offer
// is one line.
TEST(NodeSearch, OfferKeepsTheBest)
{
    edge_model m;
    NodeSearchState st(m, {});
    EXPECT_EQ(st.best_prio, 1023u);
    st.offer(7, 5, 2.5);
    st.offer(8, 5, 2.5);
    EXPECT_EQ(st.best, 7u);
    st.offer(9, 5, 1);
    EXPECT_EQ(st.best, 9u);
    st.offer(10, 3, 100);
    EXPECT_EQ(st.best, 10u);
    EXPECT_EQ(st.best_dist, 100);
    EXPECT_EQ(st.lines, "5 2.500000 @7\n5 2.500000 @8\n5 1.000000 @9\n3 100.000000 @10\n");
}

} // namespace
