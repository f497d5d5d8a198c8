// The view rule of the proofreader's edits: while the model is filtered to the loaded region, a
// user of a tier above 1 changes only what lies in the filtered view. This is a guard of the
// user interface, not access control: the server decides what a tier may commit.
#pragma once

#include "fix/misc/path-search.hh"
#include "vorn/edge-model.hh"

namespace vorn::proofread {

// A bounding-box filter is active (its box is not empty).
bool model_filtered(const edge_model& m);

// The user may change the edge / the vertex: unrestricted (tier 1 or below, or no filter), or
// it lies in the filtered view. An id the model does not hold is never allowed.
bool view_allows_edge(const edge_model& m, int tier, edge_model::edge_id e);
bool view_allows_vertex(const edge_model& m, int tier, edge_model::vertex_id v);
// The same for the edge or vertex that holds node n.
bool view_allows_node(const edge_model& m, int tier, node_id n);

// Extend and Branch: true without a filter or for a tier below 2; otherwise at least one of the
// path's two links names a node (its edge or vertex) in the filtered view, so a path with two
// free ends is refused.
bool check_path(const edge_model& m, int tier, const vorn::fix::path_delta& path);

} // namespace vorn::proofread
