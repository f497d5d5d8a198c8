// Gathering a cube of a plug-in conversion from the blocks its source serves: every block a
// cube meets is read once, kept in the conversion's cache and shared by the cubes around it.
#pragma once

#include "convert/cache-helper.hh"
#include "convert/job-name.hh"
#include "convert/job-table.hh"

#include <array>
#include <cstdint>

namespace vorn::convert {

// Where the blocks come from (the loaded image-loader plug-in).
class block_source {
public:
    virtual ~block_source() = default;
    // Fills the block whose first voxel is origin: bz slices of by rows of bx samples, row r of
    // slice s at byte s × slice_stride + r × row_stride. Called from several threads at once.
    virtual void load_voxels(const std::array<std::uint32_t, 3>& origin, void* buffer,
                             std::uint64_t row_stride, std::uint64_t slice_stride) const = 0;
};

struct block_geometry {
    std::array<std::uint32_t, 3> sizes{}; // W, H, D
    std::array<std::uint32_t, 3> cube{};  // cx, cy, cz
    std::array<std::uint32_t, 3> block{}; // bx, by, bz
    unsigned sample_bytes = 2;            // 1 or 2
};

// Copies the part of the blocks at z origin zz (a multiple of bz) that lies in the cube at id
// into cube (cx × cy × cz voxels, x fastest); 8-bit samples enter as v × 257. The cube must
// contain zz. Adds to stats.
void handle_block_work(const block_source& source, cache_helper& cache, const block_geometry& g,
                       const job_id& id, std::uint32_t zz, std::uint16_t* cube, job_stats& stats);

} // namespace vorn::convert
