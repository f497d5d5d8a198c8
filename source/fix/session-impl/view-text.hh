// The texts of the editor's property panel: the current and the target position with their
// nodes, and the model's statistics.
#pragma once

#include "fix/misc/position.hh"
#include "vorn/commit-history.hh"
#include "vorn/edge-model.hh"

#include <string>

namespace vorn::fix {

// The positions as the panel shows them: the current one's nodes, then (when a target is set)
// the distance and the target's nodes, coordinates, type, radius and properties. Empty when
// neither position is set. The caller holds the model's read lock.
std::string position_text(const edge_model& m, const Position& cur, const Position& tgt);

// The commits held and the model's counts of nodes, vertices, edges and annotations. The
// caller holds the model's read lock.
std::string statistics_text(const edge_model& m, const commit_history& h);

} // namespace vorn::fix
