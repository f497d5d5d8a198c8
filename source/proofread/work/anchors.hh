// How the current and the target position follow the model when it changes: each keeps a saved
// anchor (the nodes it stood on at the last publication) and a pending anchor (set by an edit
// before its own commit). The caller holds the model's reader lock, or its updater.
#pragma once

#include "fix/misc/positions.hh"
#include "proofread/work/position.hh"
#include "vorn/edge-model.hh"

namespace vorn::proofread {

// A position with its two anchors. The pending anchor's kinds: 0 keep (no pending anchor), 1 the
// commit's new node first_new + value, 3 the node value, any other kind clears the position.
struct TrackedPosition {
    Position pos;
    vorn::fix::PositionAnchor saved;
    vorn::fix::PositionFixup pending;
};

// One position's share of publishing the model's pending layer. `published`: the pending layer
// held something and has been applied; `after_result`: the publication of a result handler;
// `first_new`: the first node id of the own commit in the published layer, 0 when none.
//  - After a publication the position goes back to its saved anchor's node (between two nodes
//    it stays while its edge still joins them there; a node gone leaves a free point where the
//    position was), unless a result handler's pending anchor takes over.
//  - A result handler with an own commit applies the pending anchor; without one (refused,
//    retried or failed) the pending anchor is dropped and the saved anchor holds, so that the
//    position never keeps an edge or node the model no longer has.
//  - A result handler then records the new saved anchor and clears the pending anchor; a
//    publication during a load keeps both.
// Returns true when the position was set again (the caller then runs its position setter).
bool reanchor(TrackedPosition& p, const edge_model& m, bool published, bool after_result,
              node_id first_new);

} // namespace vorn::proofread
