// The proofreading window's positions against the real vorn-gather: the start node of the
// first cube with the view filter around it, Pick current and Goto target, Skip current node
// over a stretch and on to the next cube, and the positions kept on their nodes when another
// client's commit renumbers the edge they lie on.
#include "proofread/work/cube-start.hh"
#include "proofread/work/navigation.hh"
#include "window-fixture.hh"

#include <QAction>
#include <QLabel>
#include <set>

namespace vorn::proofread::test {

namespace {

// "line": one edge of 11 points along x inside the loaded cubes.
class Navigation : public ServerTest {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"line"};
        ServerTest::SetUpTestSuite();
        commit_line("line", {}, 0, 100, 120);
    }
    static std::string label(QLabel* l) { return l->text().toStdString(); }
};

// The node a position stands on, checked to be a node of the model.
node_id node_of(WindowRun& r, const Position& p)
{
    edge_model::reader lock(r.priv()._model);
    return node_at(p, r.priv()._model);
}

TEST_F(Navigation, StartPickGotoAndSkip)
{
    WindowRun r(login(1, "line", "pw1"));
    std::set<node_id> visited;
    Position first{};
    ASSERT_TRUE(r.drive({
        // The first cube starts at a node of the edge, with the view filter around its cubes.
        {[&] { return r.started() && r.priv()._prelock_model == 0 && r.priv()._view.set; },
         [&] {
             auto& p = r.priv();
             first = p._cur;
             EXPECT_NE(node_of(r, first), 0u);
             EXPECT_EQ(p._view, first);
             EXPECT_FALSE(p._tgt.set);
             EXPECT_EQ(p._model._filter_bbox, view_filter_box(p._bbox));
             EXPECT_EQ(label(r.ui().cur_node), "@" + std::to_string(node_of(r, first)));
             EXPECT_EQ(label(r.ui().tgt_node), "@0");
             // Pick current, then Goto target after the current position moved away.
             r.ui().pick_current->trigger();
             EXPECT_EQ(p._tgt, first);
             EXPECT_EQ(label(r.ui().tgt_node), label(r.ui().cur_node));
             r.ui().goto_next_node->trigger();
             EXPECT_NE(p._cur, first);
             EXPECT_FALSE(p._tgt.set);
             {
                 edge_model::reader lock(p._model);
                 p.set_target(first);
             }
             r.ui().goto_target->trigger();
             EXPECT_EQ(p._cur, first);
             EXPECT_EQ(r.ui().canvas->current(), first);
             // Skip current node never comes back to a node it passed, and ends in the next
             // cube.
             p._skipped.clear();
             for (int i = 0; i < 20 && p._prelock_model == 0; ++i) {
                 EXPECT_TRUE(visited.insert(node_of(r, p._cur)).second) << i;
                 r.ui().goto_next_node->trigger();
             }
             EXPECT_EQ(p._prelock_model, -1) << "no next cube";
             EXPECT_GE(visited.size(), 2u);
         }},
        // The next cube starts afresh: nothing skipped, a node of the edge again.
        {[&] { return r.priv()._prelock_model == 0 && r.priv()._skipped.empty(); },
         [&] { EXPECT_NE(node_of(r, r.priv()._cur), 0u); }},
    }));
    EXPECT_EQ(r.box_text(), "");
}

// Another client continues the edge at its end vertex: the merge joins the two edges into a new
// one, and both positions stay on their nodes.
TEST_F(Navigation, PositionsFollowAnotherClientsCommit)
{
    WindowRun r(login(1, "line", "pw1"));
    node_id cur_node = 0, tgt_node = 0;
    edge_model::edge_id old_edge = 0;
    ASSERT_TRUE(r.drive({
        {[&] { return r.started() && r.priv()._prelock_model == 0 && r.priv()._cur.set; },
         [&] {
             auto& p = r.priv();
             node_id end = 0;
             {
                 edge_model::reader lock(p._model);
                 ASSERT_EQ(p._model._edges.size(), 1u);
                 const auto& [id, e] = *p._model._edges.begin();
                 old_edge = id;
                 end = e.right;
                 p.set_current(Position{id, 3 * 128, e.points[3].ipos[0], e.points[3].ipos[1],
                                        e.points[3].ipos[2], 1});
                 p.set_target(Position{id, 7 * 128 + 32, e.points[7].ipos[0], e.points[7].ipos[1],
                                       e.points[7].ipos[2], 1});
                 cur_node = e.nodes[3];
                 tgt_node = e.nodes[7];
             }
             // The anchors are recorded as after a result.
             EXPECT_TRUE(p.update_model(true));
             commit_line("line", {end, 0}, p._hist._base, 120, 140);
             r.ui().view_refresh->trigger();
             EXPECT_EQ(p._prelock_model, -1);
         }},
        {[&] { return r.priv()._prelock_model == 0; }},
    }));
    auto& p = r.priv();
    edge_model::reader lock(p._model);
    EXPECT_EQ(p._model._edges.count(old_edge), 0u) << "the edges were not merged";
    EXPECT_EQ(node_at(p._cur, p._model), cur_node);
    EXPECT_EQ(node_at(p._tgt, p._model), tgt_node);
    EXPECT_EQ(label(r.ui().cur_node), "@" + std::to_string(cur_node));
    EXPECT_EQ(r.box_text(), "");
}

} // namespace

} // namespace vorn::proofread::test
