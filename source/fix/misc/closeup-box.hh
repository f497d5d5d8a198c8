// The bound of the automatic selection in both clients: the box of the close-up cube that is
// loaded now, in the voxel frame of its channel.
#pragma once

#include "fix/misc/auto-select.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"

#include <array>
#include <cstdint>
#include <vector>

namespace vorn::fix {

// The box of cube `c` whose first voxel is `offset` in channel `channel` (1-based) of
// `channels`, with the channel's inverse direction as its matrix. Not valid (every point inside)
// when no channel is chosen, the number is beyond the list, or no cube is loaded.
CubeBox closeup_box(const std::vector<cube_info>& channels, std::uint64_t channel, const cube& c,
                    const std::array<std::uint32_t, 3>& offset);

} // namespace vorn::fix
