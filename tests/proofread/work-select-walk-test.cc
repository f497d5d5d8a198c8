// The rubber-band selection's walk along the model's edges.
#include "proofread/work/select-walk.hh"
#include "work-fixture.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace vorn::proofread::test {
namespace {

// World units map to device coordinates divided by 10: the rectangle -1..1 holds -10..10.
SelectionView tenth()
{
    SelectionView v;
    v.matrix = {0.1f, 0, 0, 0, 0, 0.1f, 0, 0, 0, 0, 0.1f, 0, 0, 0, 0, 1};
    return v;
}

std::vector<node_id> ids(const std::vector<SelectedNode>& r)
{
    std::vector<node_id> out;
    for (const auto& s : r)
        out.push_back(s.node);
    return out;
}

TEST(SelectWalk, Table)
{
    // 1..11 along x from 0 to 20: nodes up to x = 10 (node 6) lie in the rectangle.
    model_builder line;
    line.chain(1,
               {at(0), at(2), at(4), at(6), at(8), at(10), at(12), at(14), at(16), at(18), at(20)});
    // Two vertices joined twice: a cycle 1-2-3-4-1 inside the rectangle.
    model_builder cycle;
    cycle.chain(1, {at(0), at(2), at(4)});
    cycle.chain(4, {at(0), at(2, 2), at(4)}, {1, 0}, {3, 0});
    ASSERT_EQ(cycle.m._edges.size(), 2u);
    // Along z: 0, 5, 15, 20 units deep.
    model_builder deep;
    deep.chain(1, {at(0, 0, 0), at(0, 0, 5), at(0, 0, 15), at(0, 0, 20)});
    // Two pieces: a short one (1-2) and a long one (3..7).
    model_builder two;
    two.chain(1, {at(0, 5), at(1, 5)});
    two.chain(3, {at(0), at(1), at(2), at(3), at(4)});

    const struct {
        const char* name;
        const model_builder& b;
        std::vector<node_id> picked;
        std::vector<node_id> taken; // sorted
    } rows[] = {
        {"a straight edge leaving the rectangle", line, {1}, {1, 2, 3, 4, 5, 6}},
        {"from an inner node both ways", line, {3}, {1, 2, 3, 4, 5, 6}},
        {"a picked node just outside is still taken", line, {1, 7}, {1, 2, 3, 4, 5, 6, 7}},
        {"a cycle ends, every node once", cycle, {2}, {1, 2, 3, 4}},
        {"z outside -1..1 stops", deep, {1}, {1, 2}},
        {"the largest run wins", two, {1, 5}, {3, 4, 5, 6, 7}},
        {"stale picks are skipped", line, {99, 1}, {1, 2, 3, 4, 5, 6}},
        {"nothing picked", line, {}, {}},
    };
    const SelectionView v = tenth();
    for (const auto& r : rows) {
        auto got = ids(select_largest_run(r.b.m, v, r.picked));
        const auto n = got.size();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.taken) << r.name;
        EXPECT_EQ(std::unique(got.begin(), got.end()) - got.begin(), static_cast<long>(n))
            << r.name << ": a node taken twice";
    }
}

TEST(SelectWalk, OrderAndPointsRelativeToTheOrigin)
{
    model_builder line;
    line.chain(1, {at(0), at(2), at(4), at(6), at(8), at(10), at(12), at(14), at(16)});
    SelectionView v = tenth();
    v.origin = {8 * 1024, 0, 0}; // the view centred on x = 8: nodes from x = 0 up to 16 are in
    v.x0 = 0;                    // only the right half: x from 8 to 18
    const auto r = select_largest_run(line.m, v, {6});
    EXPECT_EQ(ids(r), (std::vector<node_id>{6, 5, 7, 8, 9})) << "breadth first from the seed";
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().attr, at(10));
}

TEST(SelectWalk, MissingEdgeOrVertexIsSkipped)
{
    model_builder line;
    line.chain(1, {at(0), at(2), at(4)});
    SelectionView v = tenth();
    SelectWalk walk(line.m, v);
    walk.push_vertex_edges(77);
    EXPECT_FALSE(walk.seed(99));
    walk.select_walk();
    EXPECT_TRUE(walk.result.empty());
}

} // namespace
} // namespace vorn::proofread::test
