// The proofreading window's edits against the real vorn-gather: Examined, End on a tip and
// again, Report error at a free point, Create neuron and Delete, each read back from the server
// (GET.COMMIT, decoded) with the positions where the edit leaves them.
#include "fix/misc/positions.hh"
#include "proofread/work/navigation.hh"
#include "window-fixture.hh"

#include <QAction>

namespace vorn::proofread::test {

namespace {

// "edits": one edge of 11 points along x inside the loaded cubes.
class Edits : public ServerTest {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"edits"};
        ServerTest::SetUpTestSuite();
        commit_line("edits", {}, 0, 100, 120);
    }
};

// The position of the line's i-th node (node ids stay, edge ids change with the merges).
Position at_node(const edge_model& m, const std::vector<node_id>& nodes, std::size_t i)
{
    return vorn::fix::position_of_node(nodes.at(i), Position{}, m);
}

TEST_F(Edits, EachEditCommitsAndMovesThePositions)
{
    WindowRun r(login(1, "edits", "pw1"));
    auto& p = r.priv();
    std::vector<node_id> nodes;
    std::uint32_t base = 0;
    // Triggers the action, which must start a commit; the next step waits for its result.
    const auto commit = [&](QAction* a) {
        base = p._hist._base;
        a->trigger();
        EXPECT_EQ(p._prelock_model, -1) << a->objectName().toStdString();
    };
    const auto done = [&] { return p._prelock_model == 0 && p._hist._base == base + 1; };
    const auto set = [&](const Position& cur, const Position& tgt) {
        edge_model::reader lock(p._model);
        p.set_current(cur);
        p.set_target(tgt);
    };
    commit_info ci;
    ASSERT_TRUE(r.drive({
        {[&] { return r.started() && p._prelock_model == 0 && p._view.set; },
         [&] {
             {
                 edge_model::reader lock(p._model);
                 ASSERT_EQ(p._model._edges.size(), 1u);
                 nodes = p._model._edges.begin()->second.nodes;
             }
             // Examined from the first vertex to point 4.
             edge_model::reader lock(p._model);
             p.set_current(at_node(p._model, nodes, 0));
             p.set_target(at_node(p._model, nodes, 4));
         }},
        {[] { return true; }, [&] { commit(r.ui().tracing_examine); }},
        {done,
         [&] {
             auto d = read_commit<delta_type::proofread_>("edits", base, ci);
             EXPECT_EQ(d.nodes, std::vector<node_id>(nodes.begin(), nodes.begin() + 5));
             EXPECT_EQ(node_at(p._cur, p._model), nodes[4]) << "Examined goes to the target";
             EXPECT_FALSE(p._tgt.set);
             EXPECT_TRUE(
                 vorn::test::save_screenshot(r.w->grab().toImage(), "proofread-window-examined"));
             edge_model::reader lock(p._model);
             const auto pos = at_node(p._model, nodes, 2);
             const auto edge = p._model._edges.find(pos.edge);
             ASSERT_NE(edge, p._model._edges.end());
             EXPECT_TRUE(edge->second.points[pos.index / 128].misc.proofread());
         }},
        {[] { return true; },
         [&] {
             // End on the tip at the far end.
             {
                 edge_model::reader lock(p._model);
                 p.set_current(at_node(p._model, nodes, 10));
             }
             commit(r.ui().tracing_end);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::add_prop_>("edits", base, ci);
             EXPECT_EQ(d.link.first, nodes[10]);
             EXPECT_EQ(d.prop, "state=end");
             EXPECT_EQ(node_at(p._cur, p._model), nodes[10]) << "End on a tip stays";
             // End again: no commit; the finished tip is passed over for the nearest node
             // still to proofread, the edge of the examined part, and the open stretch from
             // there to the tip becomes the target.
             const auto before = p._hist._base;
             r.ui().tracing_end->trigger();
             EXPECT_EQ(p._prelock_model, 0);
             EXPECT_EQ(p._hist._base, before);
             EXPECT_EQ(node_at(p._cur, p._model), nodes[4]);
             EXPECT_EQ(node_at(p._tgt, p._model), nodes[10]);
             // Report error at a free point: a new node with "error=deferred" (tier 1).
             set(p._cur, Position{0, 0, 110 << 10, 140 << 10, 32 << 10, 1});
             commit(r.ui().report_error);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::add_prop_>("edits", base, ci);
             EXPECT_EQ(d.link.first, 0u);
             EXPECT_EQ(d.prop, "error=deferred");
             edge_model::reader lock(p._model);
             const auto it = p._model._props.find(prop_id{ci.nid0, "error"});
             ASSERT_NE(it, p._model._props.end()) << "the new node numbered from the reply";
             EXPECT_EQ(it->second, "deferred");
         }},
        {[] { return true; },
         [&] {
             // Create neuron at the first vertex.
             {
                 edge_model::reader lock(p._model);
                 p.set_target(at_node(p._model, nodes, 0));
             }
             commit(r.ui().neuron_create);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::add_prop_>("edits", base, ci);
             EXPECT_EQ(d.link.first, nodes[0]);
             EXPECT_EQ(d.prop, "root");
             // Delete from point 6 to the tip: the tip goes with its "state".
             set(at_node(p._model, nodes, 6), at_node(p._model, nodes, 10));
             commit(r.ui().tracing_delete);
         }},
        {done,
         [&] {
             auto d = read_commit<delta_type::del_patch_>("edits", base, ci);
             EXPECT_EQ(d.nodes, (std::vector<node_id>{nodes[6], nodes[7], nodes[8], nodes[9],
                                                      nodes[10], nodes[10]}));
             ASSERT_EQ(d.props.size(), 1u);
             EXPECT_EQ(d.props[0].node, nodes[10]);
             EXPECT_EQ(d.props[0].text, "state");
             edge_model::reader lock(p._model);
             EXPECT_EQ(p._model._nodes.count(nodes[10]), 0u);
             EXPECT_EQ(p._model._nodes.count(nodes[8]), 0u);
             EXPECT_EQ(p._model._nodes.count(nodes[6]), 1u);
         }},
    }));
    EXPECT_EQ(r.box_text(), "");
}

} // namespace

} // namespace vorn::proofread::test
