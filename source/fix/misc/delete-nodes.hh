// The delta of Delete: the stretch of one edge between the current and the target position, or
// the selected nodes, as del_patch_ runs, with every property of a node that goes entirely.
#pragma once

#include "fix/misc/positions.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <optional>
#include <vector>

namespace vorn::fix {

// Delete between the two positions; no delta when they do not span a stretch of one edge.
std::optional<delta<delta_type::del_patch_>>
delete_stretch_delta(const edge_model& m, const Position& cur, const Position& tgt);

// Delete of the selected nodes (repeated entries count once); the selection is not empty and
// every node of it is in the model.
delta<delta_type::del_patch_> delete_selection_delta(const edge_model& m,
                                                     const std::vector<node_id>& selection);

} // namespace vorn::fix
