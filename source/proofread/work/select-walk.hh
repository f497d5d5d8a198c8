// The rubber-band selection's walk: from each node picked under the rectangle, breadth first
// along the edges of the model, taking every node whose point projects into the rectangle and
// stopping where one does not. The caller holds the model's reader lock for the whole pass.
#pragma once

#include "proofread/work/position.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace vorn::proofread {

// What the walk projects with: the combined projection and view matrix (column by column, as
// the canvas holds it), the rectangle in normalised device coordinates and the view's origin
// (the current position's point, fixed point).
struct SelectionView {
    std::array<float, 16> matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float x0{-1}, x1{1}, y0{-1}, y1{1};
    std::array<std::int32_t, 3> origin{};

    // The point, relative to the origin, maps into x0..x1, y0..y1 and -1..1 in depth.
    bool inside(const node_attr& a) const;
};

// One walk over one selection pass. Edge and vertex ids that the model no longer holds (picks
// from an older frame) are skipped.
class SelectWalk {
public:
    // A queued walk along an edge: it steps from `start` (-1: the last node) towards the
    // edge's first node (dir 1) or its last node (dir 0).
    struct Item {
        std::int64_t start{};
        std::uint8_t dir{};
        edge_model::edge_id edge{};
    };

    SelectWalk(const edge_model& m, const SelectionView& view) : _m(m), _view(view) {}

    // Enters a picked node as seen but not taken: the walk takes it without projecting it.
    void add_picked(node_id n) { _seen.try_emplace(n, false); }
    // Starts a run at a picked node: takes it and queues the walks away from it. False when the
    // node is gone or an earlier run of this pass took it already.
    bool seed(node_id n);
    // Queues one walk per edge of the vertex, away from it.
    void push_vertex_edges(edge_model::vertex_id v);
    // Runs the queued walks; the nodes taken are appended to the result.
    void select_walk();

    std::vector<SelectedNode> result;

private:
    const edge_model& _m;
    const SelectionView& _view;
    std::deque<Item> _queue;
    std::unordered_map<node_id, bool> _seen;
};

// The canvas's pass: every picked node seeds a run (in the order given, repeated ids once);
// the largest run is the selection, the first of equal size winning.
std::vector<SelectedNode> select_largest_run(const edge_model& m, const SelectionView& view,
                                             const std::vector<node_id>& picked);

} // namespace vorn::proofread
