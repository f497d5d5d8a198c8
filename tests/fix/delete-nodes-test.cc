// The delta of Delete from a small model: the runs of a stretch between the two positions and
// of a node selection, and the properties of the nodes that go entirely.
#include "fix-fixture.hh"
#include "fix/misc/delete-nodes.hh"

namespace vorn::fix::test {
namespace {

std::string show(const std::optional<delta<DT::del_patch_>>& d)
{
    if (!d)
        return "-";
    std::string out;
    for (node_id n : d->nodes)
        out += std::to_string(n) + " ";
    out += "|";
    for (const auto& p : d->props)
        out += " " + std::to_string(p.node) + ":" + p.text;
    return out;
}

// Nodes 1 ... 10 on one edge (N0 ... N9, both ends lone vertices) and the lone vertex 20.
struct DeleteNodes : ::testing::Test {
    model_builder b;
    edge_model::edge_id e{};

    void SetUp() override
    {
        std::vector<node_attr> points;
        for (int i = 0; i < 10; ++i)
            points.push_back(pt(i, 0, 0));
        b.chain(1, points);
        b.play(delta<DT::add_prop_>{{0, 0}, pt(50, 0, 0), "root"}, 20);
        b.prop(1, "state=end");
        b.prop(4, "raise");
        b.prop(5, "raise");
        b.prop(5, "error=x");
        b.prop(5, "e");
        e = b.edge_of(5);
    }
    Position on_edge(std::uint32_t i) const { return {e, i * 128 + 5, 0, 0, 0, 1}; }
    Position vertex(node_id v) const { return {0, v, 0, 0, 0, 1}; }
};

TEST_F(DeleteNodes, StretchBetweenThePositions)
{
    const struct {
        Position cur, tgt;
        std::string want;
    } cases[] = {
        // Interior to interior: the ends stay, the nodes between go with their properties.
        {on_edge(3), on_edge(7), "4 5 6 7 8 | 5:e 5:error 5:raise"},
        {on_edge(7), on_edge(3), "8 7 6 5 4 | 5:e 5:error 5:raise"},
        // From a terminal vertex: written twice, so it goes too.
        {vertex(1), on_edge(4), "1 1 2 3 4 5 | 1:state 4:raise"},
        {on_edge(8), vertex(10), "9 10 10 |"},
        {on_edge(4), on_edge(5), "5 6 |"},
        {on_edge(4), on_edge(4), "-"},
        {vertex(20), on_edge(4), "-"},
        {free_point(1, 1, 1), on_edge(4), "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(delete_stretch_delta(b.m, c.cur, c.tgt)), c.want)
            << c.cur.edge << ":" << c.cur.index << " " << c.tgt.edge << ":" << c.tgt.index;
}

TEST_F(DeleteNodes, SelectionRuns)
{
    const struct {
        std::vector<node_id> selection;
        std::string want;
    } cases[] = {
        {{5}, "4 5 6 | 5:e 5:error 5:raise"},
        // Neighbours in one run; a repeated entry counts once.
        {{5, 6, 6}, "4 5 6 7 | 5:e 5:error 5:raise"},
        {{6, 5}, "4 5 6 7 | 5:e 5:error 5:raise"},
        // A terminal vertex is written twice at its end of the run.
        {{1}, "1 1 2 | 1:state"},
        {{1, 2}, "1 1 2 3 | 1:state"},
        {{10}, "9 10 10 |"},
        {{9, 10}, "8 9 10 10 |"},
        // The whole edge.
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         "1 1 2 3 4 5 6 7 8 9 10 10 | 1:state 4:raise 5:e 5:error 5:raise"},
        // A vertex without edges, and separate runs joined by 0.
        {{20}, "20 | 20:root"},
        {{5, 20, 10}, "4 5 6 0 20 0 9 10 10 | 5:e 5:error 5:raise 20:root"},
    };
    for (const auto& c : cases) {
        std::string sel;
        for (node_id n : c.selection)
            sel += std::to_string(n) + " ";
        EXPECT_EQ(show(delete_selection_delta(b.m, c.selection)), c.want) << sel;
    }
}

} // namespace
} // namespace vorn::fix::test
