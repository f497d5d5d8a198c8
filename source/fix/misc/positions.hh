// How the editor's current and target positions are found again after the model has changed:
// the anchor (the nodes around the position) and the fix-up that an edit writes for its own
// commit.
#pragma once

#include "fix/misc/position.hh"
#include "vorn/edge-model.hh"

#include <cstdint>

namespace vorn::fix {

// On an edge: the node at index >> 7 and, with a fraction, the node after it; at a vertex: the
// vertex; otherwise all zero.
struct PositionAnchor {
    std::uint32_t node{};
    std::uint32_t next_node{};
    std::uint8_t fraction{};

    friend constexpr bool operator==(const PositionAnchor&, const PositionAnchor&) = default;
};

// Where an edit sends the position once its own commit is published: kind 0 stays (re-found
// from the anchor), 1 the commit's new node nid0 + value, 3 the existing node value; any other
// kind clears the position.
struct PositionFixup {
    std::uint32_t kind{};
    std::uint32_t value{};
};

// The anchor of a position in the committed layer of the model (zero where the position names
// no node the model holds).
PositionAnchor make_anchor(const Position& pos, const edge_model& m);

// The position of node n in the committed layer with attribute word 1; a free point at `old`'s
// coordinates when the model no longer holds the node.
Position position_of_node(node_id n, const Position& old, const edge_model& m);

// The position found again from its anchor after a model change. A position between two nodes
// is kept, unless its edge is gone or no longer that long: then its first node is looked up
// again, or it becomes a free point where it was.
Position reanchor_position(const Position& pos, const PositionAnchor& anchor, const edge_model& m);

// The position moved by its fix-up; nid0 is the first new node id of the session's own commit.
Position fixup_position(const Position& pos, const PositionFixup& fixup, const edge_model& m,
                        node_id nid0);

// The stretch of one edge between the current and the target position: the edge and the node
// index of each position on it (current first); all zero when no edge joins them.
struct EdgeStretch {
    std::uint32_t edge{};
    std::uint32_t cur{};
    std::uint32_t tgt{};

    friend constexpr bool operator==(const EdgeStretch&, const EdgeStretch&) = default;
};

// Whether a set position lies on an edge or at a vertex, rather than at a free point.
inline bool on_model(const Position& p)
{
    return p.set != 0 && (p.edge != 0 || p.index != 0);
}

// The edge that holds both positions: their common edge; the edge of one when the other is one
// of its end vertices; or the one edge that two vertices share. A free point lies on no edge: the
// model is not read unless both positions are on_model.
EdgeStretch target_edge(const Position& cur, const Position& tgt, const edge_model& m);

// The target that a pick on the canvas names, snapped to a node: on an edge the nearest node
// (a fraction of exactly half goes to the lower one), or the end vertex whose radius reaches
// it; a vertex with its own attributes; another node id at its place on its edge; a free point
// unchanged. Every result carries attribute word 1. The caller holds the model's read lock;
// throws std::out_of_range for an edge or node the model does not hold.
Position snap_pick(const Position& picked, const edge_model& m);

} // namespace vorn::fix
