// The proofreading client's names for the position and the selected node that it shares with
// the editor, without the canvas.
#pragma once

#include "fix/misc/auto-select.hh"
#include "fix/misc/position.hh"

namespace vorn::proofread {

// The current, target, pick and view positions.
using Position = vorn::fix::Position;

// An entry of the canvas's selection: a node and its attributes.
using SelectedNode = vorn::fix::SelectedNode;

} // namespace vorn::proofread
