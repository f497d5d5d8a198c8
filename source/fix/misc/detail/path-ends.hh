// How the path search ties into the model at its two ends: the seed voxels of a side, and the
// existing nodes a path end attaches to. Read under the model's read lock.
#pragma once

#include "fix/misc/detail/voxel-search.hh"
#include "fix/misc/position.hh"
#include "vorn/edge-model.hh"

#include <optional>
#include <vector>

namespace vorn::fix::path_PRIV {

// The seeds of one side that lie inside the cube, seeds outside it dropped: with on_edges and a
// position on an edge, the edge's points from k - 5 to k + 5 (k the position's point) as far as
// they exist, tagged k' + 1; otherwise the position's own voxel, tagged 0. Nothing when the edge
// is no longer in the model.
std::optional<std::vector<seed>> side_seeds(const edge_model& m, const cube_geometry& g,
                                            const Position& p, bool on_edges);

// Where a path end found through the seed with this marker (~tag) attaches: marker -1 the
// position itself (its vertex, the link between the two points it lies between, or nothing
// for a free position), marker -(k + 2) point k of its edge. Nothing when the edge or the point
// is no longer there.
std::optional<link_id> attach_place(const edge_model& m, const Position& p, std::int64_t marker);

} // namespace vorn::fix::path_PRIV
