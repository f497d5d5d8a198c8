// The parts of the tracing edits that are plain functions of the model, the positions and the
// candidate path: Connect's intensity window, where Extend, Branch and Attach send the
// positions, Attach's patch and the nodes that Examined marks.
#pragma once

#include "fix/misc/path-search.hh"
#include "fix/misc/positions.hh"
#include "vorn/cube.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <vector>

namespace vorn::fix {

// Connect's intensity window as fractions of the cube type's full scale (65535 for 16-bit
// cubes, else 255): the channel's value range lo..hi moved by its display limits f0 and f1
// (0 and 1 keep the range).
std::array<double, 2> connect_window(const std::array<double, 2>& range,
                                     const std::array<double, 2>& limits, cube_type type);

// The path's near end: the existing node it starts at, else its first new node.
PositionFixup near_end_fixup(const path_delta& path);
// The path's far end: the existing node it ends at, else its last new node.
PositionFixup far_end_fixup(const path_delta& path);

// Attach: the candidate path as a patch of SWC type `type` (clamped to 31 as an unsigned
// number), joined to the model at its left end; its last node carries the mark that attaches
// it to the right end's first node.
delta<delta_type::add_patch_> attach_delta(const path_delta& path, int type);

// What Examined does: nothing; move the current position to the target (the stretch is
// proofread already); or commit the nodes, with the fix-ups of the two positions.
struct ExaminePlan {
    enum class kind { nothing, move, commit };
    kind what{kind::nothing};
    std::vector<node_id> nodes;
    PositionFixup cur, tgt;
};

// The nodes without the proofread mark on the stretch between the positions or, when the
// selection is not empty, among the selected nodes (in selection order; a node the model no
// longer holds is left out). The caller holds the model's read lock.
ExaminePlan examine_plan(const edge_model& m, const Position& cur, const Position& tgt,
                         const std::vector<node_id>& selection);

} // namespace vorn::fix
