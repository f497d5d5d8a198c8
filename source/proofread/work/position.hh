// The proofreading client's names for the position and the selected node that it shares with
// the editor, without the canvas.
#pragma once

#include "fix/misc/auto-select.hh"
#include "fix/misc/position.hh"
#include "vorn/node-attr.hh"

namespace vorn::proofread {

// The current, target, pick and view positions.
using Position = vorn::fix::Position;

// An entry of the canvas's selection: a node and its attributes.
using SelectedNode = vorn::fix::SelectedNode;

// The node attributes that a delta or a search takes for a position: its point, with the
// position's set word as the misc word.
inline node_attr point_of(const Position& p)
{
    return node_attr{{p.x, p.y, p.z}, misc_attr{p.set}};
}

} // namespace vorn::proofread
