// The demo volume of 'make run': a 16-bit stack of bright tube-like neurites on noise, the same
// on every machine and every run.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vorn::demo {

// One neurite: its centre line, sampled every half voxel, with the radius at each sample.
struct neurite {
    std::vector<std::array<double, 3>> centre;
    std::vector<double> radius;
};

struct demo_volume {
    std::uint32_t width = 0, height = 0, depth = 0;
    std::vector<std::uint16_t> voxels; // x fastest, then y, then z
    std::vector<neurite> neurites;

    std::uint16_t at(std::uint32_t x, std::uint32_t y, std::uint32_t z) const
    {
        return voxels[x + std::size_t{width} * (y + std::size_t{height} * z)];
    }
};

// The 384 × 384 × 192 demo volume: background noise of 300 to 699 and neurites of radius 1.5 to 4
// voxels whose centre lines are at least 12,000 above it. Made from a fixed seed by a generator
// of its own with nothing but the basic arithmetic operations and square roots, so every build
// on every machine makes the same voxels.
demo_volume make_demo_volume();

// Writes the volume as a TIFF stack, one uncompressed 16-bit page per slice in strips of 16
// rows, to path through a temporary file beside it, so an interrupted run leaves no stack
// behind. Throws std::runtime_error.
void write_tiff_stack(const demo_volume& volume, const std::filesystem::path& path);

} // namespace vorn::demo
