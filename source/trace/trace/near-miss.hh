// The automatic reset mode's near-miss pass: nodes that pass within 3 units of another edge.
#pragma once

#include "vorn/edge-model.hh"

#include <vector>

namespace vorn::trace {

// The edges in the order the pass pushes them onto its stack (the last one is taken first):
// layers and rows of 128 units of their first point, swept along x in 64-unit steps, so that
// consecutive batches lie side by side.
std::vector<edge_model::edge_id> near_miss_order(const edge_model& m);

// Seeds taken from the stack of edges in near_miss_order; every point is judged once, as an
// inner point (within 60 units on every axis) of the batch of the points within 64 units of a
// seed, against the segments of the other edges of that batch. Returns the chosen nodes, each
// once.
std::vector<node_id> near_miss_pass(const edge_model& m);

} // namespace vorn::trace
