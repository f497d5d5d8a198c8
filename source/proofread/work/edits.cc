/*
 * Decides what an edit would do without changing the model: the functions read the model, the
 * positions, the tier and the view rules, and return a delta or a plan for the caller to carry
 * out. Reporting an error, creating a neuron and changing an error state first find their node
 * through target_node(). Delete and a stretch to be examined depend on the edge that the current
 * and the target position share.
 */
#include "proofread/work/edits.hh"

#include "fix/misc/annotation-deltas.hh"
#include "fix/misc/delete-nodes.hh"
#include "fix/misc/positions.hh"
#include "proofread/work/navigation.hh"
#include "proofread/work/view-rule.hh"

#include <string>

namespace vorn::proofread {

using vorn::fix::ExaminePlan;

EndPlan end_edit(const edge_model& m, int tier, const Position& cur, std::string_view value,
                 const std::unordered_set<node_id>& skipped, const std::array<double, 6>& box,
                 const vorn::fix::CubeBox* stretch)
{
    EndPlan plan;
    // Edge 0 with a non-zero index means that the position stands on a vertex; a free point has 0
    // in both.
    if (cur.set && cur.edge == 0 && cur.index != 0) {
        const auto v = m._vertices.find(cur.index);
        if (v != m._vertices.end() && v->second.edges.size() <= 1 &&
            !m._props.contains(prop_id{cur.index, "state"})) {
            // A tip refused by the view rule returns the plan as nothing, so End does not move on
            // from it either.
            if (!view_allows_vertex(m, tier, cur.index))
                return plan;
            plan.what = EndPlan::kind::commit;
            // An empty value still commits "state=", not the bare key.
            plan.commit = {{cur.index, 0}, point_of(cur), "state=" + std::string(value)};
            return plan;
        }
    }
    // The current node is never the next one: a tip that End has just finished (or an inner
    // node at the edge of the examined part) is still a frontier of the search, and End there
    // must move on, not stay.
    std::optional<Position> next;
    if (const node_id here = node_at(cur, m); here != 0 && !skipped.contains(here)) {
        // Works on a copy, because the current node is left out of this one search only and must
        // not enter the caller's set.
        auto without_here = skipped;
        without_here.insert(here);
        next = next_node_position(m, cur, tier, without_here, box);
    } else {
        next = next_node_position(m, cur, tier, skipped, box);
    }
    if (!next) {
        plan.what = EndPlan::kind::next_cube;
        return plan;
    }
    plan.what = EndPlan::kind::next_node;
    plan.next = *next;
    // End as gives no stretch, so its plan carries just the next position.
    if (stretch)
        plan.stretch = vorn::fix::auto_select(m, plan.next, *stretch, 30);
    return plan;
}

std::optional<node_id> target_node(const edge_model& m, int tier, const Position& tgt)
{
    if (!tgt.set)
        return std::nullopt;
    if (tgt.edge != 0) {
        const node_id n = node_at(tgt, m);
        if (n == 0 || !view_allows_edge(m, tier, tgt.edge))
            return std::nullopt;
        return n;
    }
    if (tgt.index == 0) {
        if (tier > 1 && model_filtered(m))
            return std::nullopt;
        // Node 0 is a valid answer and differs from an empty optional: it stands for a free point,
        // where a report or a neuron makes a new node.
        return node_id{0};
    }
    if (!view_allows_vertex(m, tier, tgt.index))
        return std::nullopt;
    return tgt.index;
}

std::optional<delta<delta_type::add_prop_>>
report_error_edit(const edge_model& m, int tier, const Position& tgt, std::string_view text)
{
    const auto node = target_node(m, tier, tgt);
    if (!node)
        return std::nullopt;
    return vorn::fix::report_error_delta(m, *node, point_of(tgt), text);
}

std::optional<delta<delta_type::add_prop_>>
create_neuron_edit(const edge_model& m, int tier, const Position& tgt, std::string_view name)
{
    const auto node = target_node(m, tier, tgt);
    if (!node || (*node != 0 && m._props.contains(prop_id{*node, "root"})))
        return std::nullopt;
    return delta<delta_type::add_prop_>{
        {*node, 0}, point_of(tgt), vorn::fix::prop_text("root", name)};
}

std::optional<delta<delta_type::chg_prop_>>
change_error_state_edit(const edge_model& m, int tier, const Position& tgt, std::string_view state)
{
    const auto node = target_node(m, tier, tgt);
    if (!node)
        return std::nullopt;
    return vorn::fix::resolve_error_delta(m, *node, state);
}

std::optional<delta<delta_type::del_patch_>> delete_edit(const edge_model& m, int tier,
                                                         const Position& cur, const Position& tgt)
{
    const auto span = vorn::fix::target_edge(cur, tgt, m);
    // Edge 0 means that the positions share no edge, and equal indices leave no stretch between
    // them to delete.
    if (span.edge == 0 || span.cur == span.tgt || !view_allows_edge(m, tier, span.edge))
        return std::nullopt;
    return vorn::fix::delete_stretch_delta(m, cur, tgt);
}

ExaminePlan examine_edit(const edge_model& m, int tier, const Position& cur, const Position& tgt,
                         const std::vector<SelectedNode>& selection)
{
    std::vector<node_id> ids;
    ids.reserve(selection.size());
    for (const auto& s : selection)
        ids.push_back(s.node);
    ExaminePlan plan = vorn::fix::examine_plan(m, cur, tgt, ids);
    if (plan.what != ExaminePlan::kind::commit)
        return plan;
    if (!selection.empty()) {
        // front() relies on a commit plan naming at least one node. That first node decides for
        // the whole selection.
        if (!view_allows_node(m, tier, plan.nodes.front()))
            return {};
        return plan;
    }
    if (!view_allows_edge(m, tier, vorn::fix::target_edge(cur, tgt, m).edge)) {
        // Resetting the plan first drops the nodes it listed, so the move carries nothing of the
        // refused commit.
        plan = {};
        plan.what = ExaminePlan::kind::move;
    }
    return plan;
}

} // namespace vorn::proofread
