// Decimation: removes pass-through nodes that add little to a tree's shape. Roots, branch points
// and terminals stay; a node goes only while its current neighbours along the unbranched stretch
// are at most d apart and every node removed between them stays within h of their chord. The
// node whose removal changes the shape least (the area of the triangle with its neighbours) goes
// first, the one nearest the deeper end of the stretch among equal costs.
#pragma once

#include "map/job-data.hh"

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::map {

using point3 = std::array<double, 3>;

// The cost of removing b, whose current neighbours are p and q: +infinity when the chord p-q is
// longer than d, when b or one of the nodes already removed between p and q (removed) does not
// project onto the chord, or lies farther than h from its line; else the triangle's area.
double removal_cost(const point3& p, const point3& b, const point3& q, double d, double h,
                    const point3* removed, std::size_t nremoved, const point3* removed2,
                    std::size_t nremoved2);

// The decimated copy of the job's nodes: kept nodes in their order, each linked to its nearest
// kept ancestor; ids, types, radii and positions unchanged.
std::vector<swc_node> decimate(const JobData& job, double d, double h);

// Replaces every job's nodes by their decimated copy; always 0.
int filter_decimate(double d, double h, std::vector<JobData>& jobs);

} // namespace vorn::map
