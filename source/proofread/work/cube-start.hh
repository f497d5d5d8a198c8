// The start node of a new cube: a random node still to be proofread (in the initial stage only
// inside the cubes the tracer has finished), and the filtered view around the cubes loaded for
// it. The caller holds the model's reader lock.
#pragma once

#include "proofread/work/position.hh"
#include "vorn/catalog.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <optional>
#include <random>

namespace vorn::proofread {

// Advances `rng` by exactly one step and picks with that number a node to proofread (an error
// report first for a tier of 2 or lower). In stage 0 only nodes inside the traced cubes of the
// close-up channel qualify (none without a close-up channel). The node's position, or nothing
// when no node qualifies: then the positions, the cubes and the view stay as they are.
std::optional<Position> pick_cube_start(const edge_model& m, std::minstd_rand0& rng, int stage,
                                        int tier, const cube_info* closeup);

// The filtered view for the loaded region: its box widened by 30 units on every side.
std::array<double, 6> view_filter_box(const std::array<double, 6>& loaded);

} // namespace vorn::proofread
