// How the proofreader moves the current and the target position: the label of a position, a
// canvas pick turned into a target, Skip current node and the position of a node. Everything
// here reads the committed layer of the model; the caller holds its reader lock.
#pragma once

#include "fix/misc/positions.hh"
#include "proofread/work/position.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace vorn::proofread {

// The derived node pair of a position packed into one word: the first node in the low 32 bits,
// the second (non-zero only strictly between two points of an edge) in the high 32 bits.
inline std::uint64_t node_pair(const vorn::fix::PositionAnchor& a)
{
    return a.node | (std::uint64_t{a.next_node} << 32);
}

// The label of a node pair: "@" and the first node, "-" and the second when there is one, and
// on a second line "error=" and the first node's error value when it has one. With first node 0
// it reads "@" and the second node (so an unset position reads "@0").
std::string node_text(std::uint64_t pair, const edge_model& m);

// The node a position stands on: the edge's node at its point, or its vertex; 0 for a free
// point, an unset position or a node the model no longer holds.
node_id node_at(const Position& p, const edge_model& m);

// A canvas pick snapped to a node, as the new target. On an edge the nearest point (a fraction
// of 64 goes to the lower one), an end point giving its vertex; on an edge of more than six
// points a point within an end vertex's radius gives that vertex. A picked vertex or node keeps
// its place; a free point stays as picked. Nothing for a pick whose edge or node the model no
// longer holds (the pick came from an older frame).
std::optional<Position> pick_target(const Position& pick, const edge_model& m);

// Skip current node: adds the current node and, when the two positions span a stretch of one
// edge, every node of the stretch to `skipped`; then searches the next node still to be
// proofread inside the loaded cubes' box. Its position becomes the new current position (the
// target is cleared by the caller); nothing when none is left (the caller goes to the next
// cube).
std::optional<Position> skip_current_node(const edge_model& m, const Position& cur,
                                          const Position& tgt, int tier,
                                          std::unordered_set<node_id>& skipped,
                                          const std::array<double, 6>& box);

// The next node after `cur` that is still to be proofread, as a position; nothing when none is
// left. Shared by Skip current node and End.
std::optional<Position> next_node_position(const edge_model& m, const Position& cur, int tier,
                                           const std::unordered_set<node_id>& skipped,
                                           const std::array<double, 6>& box);

} // namespace vorn::proofread
