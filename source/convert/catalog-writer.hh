// The catalog a conversion publishes: the overview volumes and the cube pattern of channel 0
// with their sizes, voxel sizes and intensity range.
#pragma once

#include "vorn/mem-file.hh"

#include <array>
#include <cstdint>

namespace vorn::convert {

struct catalog_values {
    std::array<std::uint32_t, 3> sizes{}; // W, H, D
    std::array<std::uint32_t, 3> cube_size{};
    std::array<double, 3> resolution{};
    std::array<double, 3> factors{}; // the overview's voxel size over the input's
    std::array<std::uint32_t, 3> ds_sizes{};
    double max_value = 0;    // the brightest overview voxel over the full scale
    bool mean_volume = true; // a TIFF conversion also has the mean overview
};

// Only channel 0 is converted, so only its sections are written: the MIP overview, the mean
// overview (TIFF input) and the cubes. Throws std::runtime_error "Failed to write catalog." or
// "failed to write catalog" when the text cannot be written.
mem_file write_catalog(const catalog_values& v);

} // namespace vorn::convert
