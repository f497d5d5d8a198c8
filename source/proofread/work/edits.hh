// The deltas of the proofreader's edits, decided from the model, the two positions, the user's
// tier and the filtered view: End and End as, Report error, Create neuron, Resolve and Reopen
// error, Delete and Examined. Each gives the delta to commit, or nothing when the edit does
// nothing (a refused rule, nothing to change, a stale position). The caller holds the model's
// reader lock; the prelocks and the commit itself are the window's.
#pragma once

#include "fix/misc/auto-select.hh"
#include "fix/misc/tracing-deltas.hh"
#include "proofread/work/position.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorn::proofread {

// End and End as. At a vertex with at most one edge and no "state" property the edit commits
// "state=" + value there (End passes "end", End as the dialog's text, also an empty one), unless
// the view rule refuses the vertex. Anywhere else it commits nothing and moves on: to the next
// node still to be proofread inside the loaded cubes' box, never the current node itself
// (current = that node, target cleared), and for End (`stretch` given) with the next stretch
// from there; with no node left, to the next cube.
struct EndPlan {
    enum class kind { nothing, commit, next_node, next_cube };
    kind what{kind::nothing};
    delta<delta_type::add_prop_> commit;
    Position next;
    vorn::fix::AutoSelectOutcome stretch;
};
EndPlan end_edit(const edge_model& m, int tier, const Position& cur, std::string_view value,
                 const std::unordered_set<node_id>& skipped, const std::array<double, 6>& box,
                 const vorn::fix::CubeBox* stretch);

// The node that Report error, Create neuron and the error state edits work on: the target's
// node on an edge whose view rule allows it, or the target's vertex (0 for a free point, which
// a restricted user of a filtered model may not use). Nothing when refused or stale.
std::optional<node_id> target_node(const edge_model& m, int tier, const Position& tgt);

// Report error: "error", or "error=" + text, at the target node (a free point makes a new node
// there); nothing when the node has an "error" already.
std::optional<delta<delta_type::add_prop_>>
report_error_edit(const edge_model& m, int tier, const Position& tgt, std::string_view text);

// Create neuron: "root", or "root=" + name, at the target node; nothing when it has a "root".
std::optional<delta<delta_type::add_prop_>>
create_neuron_edit(const edge_model& m, int tier, const Position& tgt, std::string_view name);

// Resolve error and Reopen error: the target node's "error" gets the new state; nothing for a
// free point, a node without "error", or an error whose value is the state already.
std::optional<delta<delta_type::chg_prop_>>
change_error_state_edit(const edge_model& m, int tier, const Position& tgt, std::string_view state);

// Delete: the stretch of one edge between the positions (two different indices), its inner
// nodes and each end that is a vertex with at most one edge, with all their properties (sorted
// by node, then key); nothing when the view rule refuses the edge.
std::optional<delta<delta_type::del_patch_>> delete_edit(const edge_model& m, int tier,
                                                         const Position& cur, const Position& tgt);

// Examined: the unmarked nodes of the selection (when it is not empty) or of the stretch
// between the positions. A stretch with nothing left to mark, or whose edge the view rule
// refuses, moves the current position to the target instead; a selection whose first unmarked
// node the view rule refuses does nothing. A commit re-anchors the current position at the
// target's node after a stretch (kind 3) and keeps it after a selection; the target is cleared.
vorn::fix::ExaminePlan examine_edit(const edge_model& m, int tier, const Position& cur,
                                    const Position& tgt,
                                    const std::vector<SelectedNode>& selection);

} // namespace vorn::proofread
