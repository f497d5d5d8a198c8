// A block of the high-definition channel, named by the voxel offset of its first cube, and the
// hash the robot's tables of blocks use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn::trace {

using block_key = std::array<std::uint32_t, 3>;
using world_point = std::array<double, 3>;

// Block keys are multiples of the cube size, so an xor of the coordinates would leave the low
// bits constant and put most keys of a large volume into a few buckets: the three coordinates
// are mixed into all 64 bits instead.
struct block_key_hash {
    std::size_t operator()(const block_key& k) const noexcept
    {
        std::uint64_t h =
            (std::uint64_t{k[0]} << 32 | k[1]) ^ (std::uint64_t{k[2]} * 0x9E3779B97F4A7C15ull);
        h ^= h >> 30;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 27;
        h *= 0x94D049BB133111EBull;
        h ^= h >> 31;
        return static_cast<std::size_t>(h);
    }
};

} // namespace vorn::trace
