// The automatic reset mode's near-miss pass: nodes that pass within 3 units of another edge.
#pragma once

#include "vorn/edge-model.hh"

#include <utility>
#include <vector>

namespace vorn::trace {

// The model's edges with their ids, in the model's own order.
using edge_list = std::vector<std::pair<edge_model::edge_id, const edge_model::edge_info*>>;

// The model's edges, walked once: a walk follows the map's chain of scattered entries, and on a
// large model every step misses the cache, so the passes that need the edges more than once
// share one list.
edge_list model_edges(const edge_model& m);

// The edges in the order the pass pushes them onto its stack (the last one is taken first):
// layers and rows of 128 units of their first point, swept along x in 64-unit steps, so that
// consecutive batches lie side by side.
std::vector<edge_model::edge_id> near_miss_order(const edge_model& m);

// Seeds taken from the stack of edges in near_miss_order; every point is judged once, as an
// inner point (within 60 units on every axis) of the batch of the points within 64 units of a
// seed, against the segments of the other edges of that batch. Returns the chosen nodes, each
// once.
std::vector<node_id> near_miss_pass(const edge_model& m);
// The same over the list of a model's edges from model_edges.
std::vector<node_id> near_miss_pass(const edge_list& edges);

} // namespace vorn::trace
