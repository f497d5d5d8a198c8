// Automatic selection after End and Examined: from the current position, either a target a
// bounded distance further along the nodes nobody has examined yet, or the open stretches that
// leave a vertex as a selection. A pure function over the model; the editor applies the outcome.
#pragma once

#include "fix/misc/position.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::fix {

// The box of the loaded close-up cube: voxel coordinates of p are matrix x (p - origin), the
// matrix column by column. When not valid, every point counts as inside.
struct CubeBox {
    std::array<double, 3> origin{};
    std::array<double, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<std::uint32_t, 3> offset{};
    std::array<std::uint32_t, 3> size{};
    bool valid{};

    // Per axis, offset <= voxel coordinate <= offset + size (both bounds included).
    bool contains(const node_attr& a) const;
};

// One entry of a selection: the node and its attributes.
struct SelectedNode {
    node_id node{};
    node_attr attr{};
    friend bool operator==(const SelectedNode&, const SelectedNode&) = default;
};

struct AutoSelectOutcome {
    enum class kind { nothing, target, selection };
    kind what{kind::nothing};
    Position target;                     // kind::target
    std::vector<SelectedNode> selection; // kind::selection, in order
};

// From `current` (a node: an interior point of an existing edge, or an existing vertex; any other
// position gives nothing) with the selection length L in um. L = 0 gives nothing. The caller
// holds the model's read lock. Throws std::out_of_range for an edge or vertex that a broken
// model lacks.
AutoSelectOutcome auto_select(const edge_model& m, const Position& current, const CubeBox& box,
                              double L);

} // namespace vorn::fix
