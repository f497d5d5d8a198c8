// The world box of a voxel region of a channel: what the proofreading client shows of the model
// around the cubes it loads.
#pragma once

#include "vorn/catalog.hh"

#include <array>
#include <cstdint>

namespace vorn::proofread {

// The component-wise minimum and maximum {x0, y0, z0, x1, y1, z1} of the eight corners of the
// voxel box {x0, y0, z0, x1, y1, z1} mapped to the world by the channel's transform (origin
// plus each voxel coordinate times its axis's direction vector).
std::array<double, 6> world_box(const affine_xform& xform, const std::array<std::uint32_t, 6>& v);

// The box that holds nothing: minimum 0, 0, 0 and maximum -1, 0, 0.
inline constexpr std::array<double, 6> empty_box{0, 0, 0, -1, 0, 0};

} // namespace vorn::proofread
