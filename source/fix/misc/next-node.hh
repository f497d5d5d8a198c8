// Where the user goes next: the next node to examine, the next place after End, the next error
// report. Each returns a node id, 0 when there is none. The caller holds the model's read lock.
// Each offered candidate is written as a line "priority distance @node" to the standard error
// stream, all lines of one search at once.
#pragma once

#include "vorn/edge-model.hh"

#include <array>
#include <unordered_set>

namespace vorn::fix {

// The proofreading client's next node: error reports (when `errors`) and then open terminals and
// frontier points, nearest to the current node first; candidates outside `box` (lower x, y, z,
// upper x, y, z) shrunk by 6 on every side and the nodes in `skip` are never returned.
node_id find_next_node(const edge_model& m, node_id current, const node_attr& position, bool errors,
                       const std::unordered_set<node_id>& skip, const std::array<double, 6>& box);

// The editor's next place after End: open terminals and frontier points first, error reports
// and unfinished marks only when there are none.
node_id find_next_node_after_end(const edge_model& m, node_id current, const node_attr& position);

// The editor's next error: unresolved error reports first, then deferred ones and unfinished
// state marks.
node_id find_next_error(const edge_model& m, node_id current, const node_attr& position);

} // namespace vorn::fix
