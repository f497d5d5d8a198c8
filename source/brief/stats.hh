// The sparsity map of vorn-brief: for every node, how many nodes and how much cable lie within
// a sphere of radius r around it.
#pragma once

#include "brief/arbor.hh"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace vorn::brief {

struct NodeAlt {
    std::int64_t next = -1; // next node of the same cell, -1 at the end
    std::uint32_t nadj = 0; // nodes within the sphere, the node itself included
    double len = 0;         // length of the edges with both ends within the sphere
};

// The grid cell of a coordinate: cell c covers 32c - 16 to 32c + 16 (halves away from zero).
std::int32_t cell_of(double v);

struct sparsity_result {
    std::vector<NodeAlt> nodes;
    std::uint64_t max_count = 0; // nodes in the fullest cell
};

// r must be positive and finite. Nodes are grouped in cells of 32 units; only cells whose
// nodes can lie within r of a cell's nodes are tested against it.
sparsity_result sparsity(const ArborData& arbor, double r);

// The sparsity map as SWC: each node with its nadj as type and len as radius.
void write_sparsity(const ArborData& arbor, const sparsity_result& res, std::ostream& out);

} // namespace vorn::brief
