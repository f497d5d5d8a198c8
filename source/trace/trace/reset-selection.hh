// The proofreading reset selection: which nodes lose their proofread mark and which properties
// are removed, from difference files, from the whole model, or chosen automatically.
#pragma once

#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <string>
#include <vector>

namespace vorn::trace {

// Under the model's reader lock: with files, the nodes they list plus "state" nodes; without
// files and with reset_all, every node; otherwise loops, roots, branch points, "error" and
// "state" nodes and nodes passing within 3 units of another edge. Returns the reset_proofread_
// delta: the chosen nodes that carry the proofread mark, and the properties to remove (every
// '.'-key, and "state=end" where it ends a tip). Throws std::runtime_error for unreadable
// difference files ("failed to read file") and malformed lines ("cannot parse line", "cannot
// parse line 2", "cannot parse line 3", "cannot parse line 4", "wrong diff format").
delta<delta_type::reset_proofread_>
read_diff_batches(edge_model& model, const std::vector<std::string>& files, bool reset_all);

} // namespace vorn::trace
