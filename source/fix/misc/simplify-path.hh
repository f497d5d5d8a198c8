// Smoothing and thinning of a found path: a staircase of voxel centres becomes a chain of few,
// evenly placed nodes.
#pragma once

#include "vorn/node-attr.hh"

#include <vector>

namespace vorn::fix {

// The nodes (at least two, first end first) smoothed and thinned. The two ends stay ends; every
// node but the first and the last of the input comes out with only a radius in its misc word,
// and so does an end that moved towards a removed neighbour.
std::vector<node_attr> simplify_path(const std::vector<node_attr>& nodes);

namespace simplify_path_PRIV {
// The cost of removing b between a and c: +inf when a and c are more than 3 apart, else the area
// of the triangle a, b, c.
double triangle_cost(const node_attr& a, const node_attr& b, const node_attr& c);
} // namespace simplify_path_PRIV

} // namespace vorn::fix
