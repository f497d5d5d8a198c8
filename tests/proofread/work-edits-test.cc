// The deltas of the proofreader's edits, each read back from the memory file it is sent in,
// and the encoding rules of those memory files.
#include "proofread/work/edits.hh"
#include "proofread/work/navigation.hh"
#include "proofread/work/view-rule.hh"
#include "vorn-test/delta-text.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/save-to-mem-file.hh"
#include "work-fixture.hh"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace vorn::proofread::test {
namespace {

using DT = delta_type;
using vorn::fix::ExaminePlan;
using vorn::test::show;

// The delta as the server receives it: saved into a memory file and decoded from its bytes.
template <DT T>
delta<T> sent(const delta<T>& d)
{
    const mem_file f = save_to_mem_file(d);
    std::stringbuf sb(vorn::test::read_all(f));
    delta<T> out;
    // The extra parentheses keep the comma of the template arguments from splitting the macro's
    // argument.
    EXPECT_TRUE((delta_traits<void, T>::load(out, sb)));
    // The load must use up the whole payload; a leftover byte would mean that saving and loading
    // disagree on the length.
    EXPECT_EQ(sb.in_avail(), 0);
    return out;
}

template <DT T>
std::string describe(const std::optional<delta<T>>& d)
{
    // The text comes from the decoded copy, so each row that expects a delta also checks its
    // encoding. An edit that yields no delta reads "-".
    return d ? show(sent(*d)) : "-";
}
std::string describe(const ExaminePlan& p)
{
    // Only a commit leaves the switch and reaches the encoding below; the other two kinds return
    // their word at once.
    switch (p.what) {
    case ExaminePlan::kind::nothing:
        return "-";
    case ExaminePlan::kind::move:
        return "move";
    case ExaminePlan::kind::commit:
        break;
    }
    // The nodes go through the memory file, while the positions are read straight from the plan:
    // "cur 3:4 tgt 2" is a current position of kind 3 with value 4 and a target of kind 2.
    return show(sent(delta<DT::proofread_>{p.nodes})) + " cur " + std::to_string(p.cur.kind) + ":" +
           std::to_string(p.cur.value) + " tgt " + std::to_string(p.tgt.kind);
}

// Low corner, then high corner. It is wide enough that the rows using it are not limited by the
// box.
constexpr std::array<double, 6> everywhere{-1000, -1000, -1000, 1000, 1000, 1000};

// A move names the node it goes to.
std::string describe(const EndPlan& p, const edge_model& m)
{
    // A commit is shown as its decoded delta and a move by the node under its next position, which
    // is why the model is needed here.
    switch (p.what) {
    case EndPlan::kind::nothing:
        return "-";
    case EndPlan::kind::commit:
        return show(sent(p.commit));
    case EndPlan::kind::next_cube:
        return "next cube";
    case EndPlan::kind::next_node:
        break;
    }
    return "next node " + std::to_string(node_at(p.next, m));
}

TEST(Edits, EachEditAsOneRow)
{
    YModel y;
    y.check();
    const auto& m = y.m;
    const auto P = [&](node_id n) { return node_pos(m, n); };
    const std::unordered_set<node_id> none_skipped;
    using edit = std::function<std::string()>;
    // In a "del" text the removed properties stand before the bar and the path after it. Deleting
    // from 2 to 4 removes node 3 and keeps both ends, while "7 7 6 5" doubles 7 because that end
    // vertex goes too. Coordinates are in 1/1024 of a unit: 30720 is x = 30. The model is reached
    // through a const reference and the edits only return deltas, so no row changes what a later
    // one sees.
    const struct {
        const char* name;
        edit run;
        const char* result;
    } rows[] = {
        {"Delete an inner span: the inner node and its properties",
         [&] { return describe(delete_edit(m, 3, P(2), P(4))); }, "del 3:a 3:error | 2 3 4"},
        {"Delete from an end vertex: its id doubled, its properties removed",
         [&] { return describe(delete_edit(m, 3, P(7), P(5))); },
         "del 6:b 6:z 7:c 7:state | 7 7 6 5"},
        {"Delete of one index", [&] { return describe(delete_edit(m, 3, P(5), P(5))); }, "-"},
        {"Delete across two edges", [&] { return describe(delete_edit(m, 3, P(2), P(5))); }, "-"},
        {"End on a tip",
         [&] {
             return describe(end_edit(m, 3, P(11), "end", none_skipped, everywhere, nullptr), m);
         },
         "add 11,0 30720 state=end"},
        {"End as with an empty text",
         [&] { return describe(end_edit(m, 3, P(11), "", none_skipped, everywhere, nullptr), m); },
         "add 11,0 30720 state="},
        {"End on a tip with a state: the tip, a frontier still, is passed over",
         [&] {
             // Tip 7 already carries a state, as the delete row above shows with "7:state", so no
             // second one is committed and the plan is a move.
             return describe(end_edit(m, 3, P(7), "end", none_skipped, everywhere, nullptr), m);
         },
         "next node 4"},
        {"End on a branch",
         [&] {
             // Node 4 is the answer when starting from 5 or 7, but not when it is itself the
             // current node; then 11 comes up.
             return describe(end_edit(m, 3, P(4), "end", none_skipped, everywhere, nullptr), m);
         },
         "next node 11"},
        {"End on an inner node",
         [&] {
             return describe(end_edit(m, 3, P(5), "end", none_skipped, everywhere, nullptr), m);
         },
         "next node 4"},
        {"End with no node left",
         [&] {
             // The box begins at 500 on each axis, away from the model, so no candidate node is
             // left and the plan falls through to the next cube.
             const std::array<double, 6> far{500, 500, 500, 600, 600, 600};
             return describe(end_edit(m, 3, P(5), "end", none_skipped, far, nullptr), m);
         },
         "next cube"},
        {"Report error at a free point, tier 2",
         [&] { return describe(report_error_edit(m, 2, free_pos(5, 6, 7), "deferred")); },
         "add 0,0 5120 error=deferred"},
        {"Report error at a free point, tier 3",
         [&] { return describe(report_error_edit(m, 3, free_pos(5, 6, 7), "")); },
         "add 0,0 5120 error"},
        {"Report error on a node with an error",
         [&] { return describe(report_error_edit(m, 3, P(3), "")); }, "-"},
        {"Report error on an inner node",
         [&] { return describe(report_error_edit(m, 3, P(5), "")); }, "add 5,0 40960 error"},
        {"Reopen with an equal value",
         [&] { return describe(change_error_state_edit(m, 2, P(2), "deferred")); }, "-"},
        {"Reopen", [&] { return describe(change_error_state_edit(m, 3, P(2), "")); },
         "chg 2 error"},
        {"Resolve", [&] { return describe(change_error_state_edit(m, 3, P(3), "fixed")); },
         "chg 3 error=fixed"},
        {"Resolve without an error",
         [&] { return describe(change_error_state_edit(m, 3, P(5), "fixed")); }, "-"},
        {"Resolve at a free point",
         [&] { return describe(change_error_state_edit(m, 3, free_pos(1, 1, 1), "fixed")); }, "-"},
        {"Create neuron", [&] { return describe(create_neuron_edit(m, 3, P(11), "")); },
         "add 11,0 30720 root"},
        {"Create neuron on a root", [&] { return describe(create_neuron_edit(m, 3, P(1), "x")); },
         "-"},
        {"Examined on a span: the unmarked nodes, current to the target's node",
         [&] { return describe(examine_edit(m, 3, P(1), P(4), {})); },
         "proofread 1 3 4 cur 3:4 tgt 2"},
        {"Examined on the selection: selection order, current kept",
         [&] {
             // The selection wins over the span from 1 to 4, which is passed as well. Of 6, 2, 5
             // and 77, node 2 is already marked and 77 drops out too, leaving 6 and 5 in the order
             // given. "cur 0:0" is an unset position.
             return describe(examine_edit(m, 3, P(1), P(4), {{6, {}}, {2, {}}, {5, {}}, {77, {}}}));
         },
         "proofread 6 5 cur 0:0 tgt 2"},
        {"Examined on a marked span moves on",
         [&] { return describe(examine_edit(m, 3, P(2), P(2), {})); }, "move"},
        {"Examined without span or selection",
         [&] { return describe(examine_edit(m, 3, P(2), P(6), {})); }, "-"},
        {"Unset target", [&] { return describe(report_error_edit(m, 3, Position{}, "")); }, "-"},
        {"A stale target edge",
         [&] {
             // The set word is 1, unlike in the unset row above, so it is the edge 99 that must
             // make the edit yield nothing.
             return describe(report_error_edit(m, 3, {99, 128, 0, 0, 0, 1}, ""));
         },
         "-"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.run(), r.result) << r.name;
    // The point of a new node is the target's, its set word the misc word.
    const auto d = report_error_edit(m, 2, free_pos(5, 6, 7), "deferred");
    // Asserted, because the next line dereferences the optional.
    ASSERT_TRUE(d);
    // The row texts show only the x of a point (5120 = 5 * 1024), so y, z and the set word are
    // compared here in full.
    EXPECT_EQ(sent(*d).node, (node_attr{{5 * 1024, 6 * 1024, 7 * 1024}, 1}));
}

// A user of tier 3 on a model filtered to the box around edge A only; tier 1 is not bound.
TEST(Edits, ViewRuleOfTheFilteredModel)
{
    YModel y;
    y.check();
    // The box reaches x = 25, which takes in nodes 2 and 3 at 10 and 20 but not 5 and 6 at 40 and
    // 50.
    y.filter_to({-5, -5, -5, 25, 5, 5});
    const auto& m = y.m;
    // These assertions are the ground for the rows below: if the filter were off or held both
    // edges, the tier 3 column would say nothing about the rule.
    ASSERT_TRUE(model_filtered(m));
    ASSERT_TRUE(m._filter_edges.contains(y.A));
    ASSERT_FALSE(m._filter_edges.contains(y.B));
    const auto P = [&](node_id n) { return node_pos(m, n); };
    const std::unordered_set<node_id> none_skipped;
    // Each edit runs once per tier on the same filtered model, so a difference between the columns
    // comes from the tier alone. Examined outside the view still moves on for tier 3 instead of
    // yielding nothing.
    const struct {
        const char* name;
        std::function<std::string(int tier)> run;
        const char* tier3;
        const char* tier1;
    } rows[] = {
        {"Delete outside", [&](int t) { return describe(delete_edit(m, t, P(5), P(6))); }, "-",
         "del | 5 6"},
        {"Delete inside", [&](int t) { return describe(delete_edit(m, t, P(2), P(3))); },
         "del | 2 3", "del | 2 3"},
        {"Report error outside", [&](int t) { return describe(report_error_edit(m, t, P(6), "")); },
         "-", "add 6,0 51200 error"},
        {"Report error at a free point",
         [&](int t) { return describe(report_error_edit(m, t, free_pos(1, 1, 1), "")); }, "-",
         "add 0,0 1024 error"},
        {"Examined outside", [&](int t) { return describe(examine_edit(m, t, P(5), P(6), {})); },
         "move", "proofread 5 6 cur 3:6 tgt 2"},
        {"Examined selection starting outside",
         [&](int t) {
             // Both positions are unset, so the selection alone decides. Its first node, 5, lies
             // outside, and tier 3 then gets nothing at all, although node 3 lies inside.
             return describe(examine_edit(m, t, Position{}, Position{}, {{5, {}}, {3, {}}}));
         },
         "-", "proofread 5 3 cur 0:0 tgt 2"},
        {"End on a tip outside",
         [&](int t) {
             // Tier 3 gets neither the commit nor a move to another node here.
             return describe(end_edit(m, t, P(11), "end", none_skipped, everywhere, nullptr), m);
         },
         "-", "add 11,0 30720 state=end"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.run(3), r.tier3) << r.name;
        EXPECT_EQ(r.run(1), r.tier1) << r.name;
    }

    using vorn::fix::path_delta;
    // Each path gives its two end links and then its points. For tier 3 one end on a node in view
    // is enough: the joined path starts at node 6 outside and passes through its other end, node
    // 3. With two free ends there is no such node, so it is refused even though it has points.
    const path_delta inside{{2, 0}, {}, {at(10), at(10, 5)}};
    const path_delta outside{{6, 0}, {}, {at(50), at(50, 5)}};
    const path_delta joined{{6, 0}, {3, 0}, {at(50), at(20)}};
    const path_delta free_ends{{}, {}, {at(0, 50), at(0, 60)}};
    EXPECT_TRUE(check_path(m, 3, inside));
    EXPECT_FALSE(check_path(m, 3, outside));
    EXPECT_TRUE(check_path(m, 3, joined));
    EXPECT_FALSE(check_path(m, 3, free_ends));
    EXPECT_TRUE(check_path(m, 1, outside));
    EXPECT_TRUE(check_path(m, 1, free_ends));
}

TEST(Edits, EndMovesOnWithTheNextStretch)
{
    YModel y;
    y.check();
    const std::unordered_set<node_id> none_skipped;
    const vorn::fix::CubeBox any_cube; // not valid: every point counts as inside
    const auto plan =
        end_edit(y.m, 3, node_pos(y.m, 4), "end", none_skipped, everywhere, &any_cube);
    // The next position and the stretch are looked at only for this kind of plan, so the test
    // stops here on another one.
    ASSERT_EQ(plan.what, EndPlan::kind::next_node);
    EXPECT_EQ(plan.next.set, 1u);
    // The expected stretch comes from calling the selection directly with the plan's own next
    // position, the same box and 30.
    EXPECT_EQ(plan.stretch.what, vorn::fix::auto_select(y.m, plan.next, any_cube, 30).what);
    // Without this line the comparison above would also hold if both sides had selected nothing.
    EXPECT_NE(plan.stretch.what, vorn::fix::AutoSelectOutcome::kind::nothing);
    // End as selects nothing.
    const auto as = end_edit(y.m, 3, node_pos(y.m, 4), "x", none_skipped, everywhere, nullptr);
    // This call passes a null box instead of a cube, and its stretch stays empty.
    EXPECT_EQ(as.stretch.what, vorn::fix::AutoSelectOutcome::kind::nothing);
}

// A payload larger than a memory file's inline block continues in further blocks; the bytes
// equal a direct save of the delta.
TEST(Payloads, LargeDeltaEqualsADirectSave)
{
    delta<DT::proofread_> d;
    // The seed is fixed, so the payload is the same in each run.
    std::minstd_rand gen(1); // far-apart ids: differences that need several bytes each
    for (int i = 0; i < 3000; ++i)
        d.nodes.push_back(static_cast<node_id>(gen()));
    std::stringbuf direct;
    ASSERT_TRUE((delta_traits<void, DT::proofread_>::save(d, direct)));
    // A guard on the test itself: a payload of up to 4048 bytes would not show that the blocks are
    // continued.
    ASSERT_GT(direct.str().size(), 4048u);
    const mem_file f = save_to_mem_file(d);
    // The size is checked apart from the bytes, since it is what the memory file itself reports.
    EXPECT_EQ(f.size(), direct.str().size());
    EXPECT_EQ(vorn::test::read_all(f), direct.str());

    // Here a single text of 9006 bytes, 6 for "error=" and 9000 for the x's, is longer than 4048,
    // so one string has to run across a block boundary rather than a list of short ids.
    delta<DT::add_prop_> big{{0, 0}, at(1), "error=" + std::string(9000, 'x')};
    std::stringbuf direct2;
    ASSERT_TRUE((delta_traits<void, DT::add_prop_>::save(big, direct2)));
    EXPECT_EQ(vorn::test::read_all(save_to_mem_file(big)), direct2.str());
}

// Properties of removed nodes: by node id as a number, then by key bytes, a prefix first.
TEST(Payloads, DeletedPropertiesSortByNodeThenKey)
{
    model_builder b;
    b.chain(1, {at(0), at(10), at(20), at(30), at(40), at(50)});
    // The properties are added out of order, node 5 before 3 and "b" before "ab" before "a", so a
    // delta that kept the order of insertion would fail the comparison below.
    b.prop(2, "zz");
    b.prop(2, "error=1");
    b.prop(5, "b");
    b.prop(5, "ab");
    b.prop(5, "a");
    b.prop(3, "Z");
    b.prop(4, "x=1");
    // The chain gave its points the ids 1 to 6, so this span covers the whole edge.
    const auto d = delete_edit(b.m, 1, node_pos(b.m, 1), node_pos(b.m, 6));
    ASSERT_TRUE(d);
    // Only keys are listed, so "error=1" becomes "2:error" and "x=1" becomes "4:x". On node 5, "a"
    // comes before "ab" as its prefix, and "b" follows both. The doubled 1 and 6 mark the two end
    // vertices as removed.
    EXPECT_EQ(show(sent(*d)), "del 2:error 2:zz 3:Z 4:x 5:a 5:ab 5:b | 1 1 2 3 4 5 6 6")
        << "both ends are tips: removed too";
}

} // namespace
} // namespace vorn::proofread::test
