// The choice of the region a cube builder loads: a few cubes of a catalog entry's grid around a
// world position or from a voxel offset.
#pragma once

#include "vorn/catalog.hh"

#include <array>
#include <cstdint>
#include <optional>

namespace vorn::cube_region_PRIV {

struct region {
    std::array<std::uint32_t, 3> offset{0, 0, 0};
    std::array<std::uint32_t, 3> counts{0, 0, 0};
};

// The region of n = 2 (wide: 3) cubes per axis centred on pos; none when nothing is to be
// requested (see cube_builder::build) or when the entry has a cube size of 0.
std::optional<region> region_around(const cube_info& info, const std::array<double, 3>& pos,
                                    bool wide, const std::array<std::uint32_t, 3>* cur_offset,
                                    bool clip);

// The n cubes per axis from offset that start inside the volume. Throws std::invalid_argument
// when the entry has a cube size of 0.
region region_at(const cube_info& info, const std::array<std::uint32_t, 3>& offset, bool wide);

} // namespace vorn::cube_region_PRIV
