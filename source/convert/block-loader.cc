/*
 * Copies one layer of blocks into a 16-bit cube. The sample width picks an instance of one
 * template, which walks the block grid over the cube's x-y area, takes each block from the shared
 * cache or has the source fill a new one, and copies the rows inside both the cube and the volume.
 * Cube voxels beyond the volume are not written and keep what the caller left there.
 */
#include "convert/block-loader.hh"

#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vorn::convert {

namespace {

template <class T>
void load_blocks(const block_source& source, cache_helper& cache, const block_geometry& g,
                 const job_id& id, std::uint32_t zz, std::uint16_t* cube, job_stats& stats)
{
    const auto t0 = std::chrono::steady_clock::now();
    const auto [W, H, D] = g.sizes;
    const auto [cx, cy, cz] = g.cube;
    const auto [bx, by, bz] = g.block;
    // clang-format off
    vorn_assert(zz % bz == 0 && id.z <= zz && zz < std::uint64_t{id.z} + cz && zz < D);
    // clang-format on
    const std::uint64_t x_end = std::min<std::uint64_t>(std::uint64_t{id.x} + cx, W);
    const std::uint64_t y_end = std::min<std::uint64_t>(std::uint64_t{id.y} + cy, H);
    // The copy stops at whichever comes first: the end of the cube, of this block layer or of the
    // volume.
    const std::uint64_t z_end =
        std::min({std::uint64_t{id.z} + cz, std::uint64_t{zz} + bz, std::uint64_t{D}});
    const std::uint64_t plane = std::uint64_t{bx} * by;
    std::uint64_t visited = 0, cached = 0;
    // Rounds down to the block grid: with id.y = 100 and by = 64 the first block starts at 64.
    for (std::uint64_t by0 = id.y - id.y % by; by0 < y_end; by0 += by)
        for (std::uint64_t bx0 = id.x - id.x % bx; bx0 < x_end; bx0 += bx) {
            auto x32 = static_cast<std::uint32_t>(bx0), y32 = static_cast<std::uint32_t>(by0);
            ++visited;
            // The shared pointer keeps the samples alive during the copy, even if another thread's
            // put evicts the entry.
            auto e = cache.get(zz, x32, y32);
            if (e) {
                ++cached;
            } else {
                // A block at the edge of the volume also gets a full-size buffer, zeroed by
                // make_unique.
                auto buf = std::make_unique<T[]>(plane * bz);
                vorn::print("load data: ", bx0, "/", by0, "/", zz);
                source.load_voxels({x32, y32, zz}, buf.get(), std::uint64_t{bx} * sizeof(T),
                                   plane * sizeof(T));
                // The depth bz goes in as spp, so the entry's size covers all slices of the block.
                // put asserts that the key is new, so two calls must not miss on the same block at
                // once.
                e = cache.put<T>(zz, x32, y32, bx, by, bz, std::move(buf));
            }
            // clang-format off
            vorn_assert(e->check(bx, by, bz));
            // clang-format on
            const T* src = e->template samples<T>();
            const std::uint64_t xx0 = std::max<std::uint64_t>(bx0, id.x);
            const std::uint64_t xx1 = std::min(x_end, bx0 + bx);
            const std::uint64_t yy0 = std::max<std::uint64_t>(by0, id.y);
            const std::uint64_t yy1 = std::min(y_end, by0 + by);
            for (std::uint64_t z = zz; z < z_end; ++z)
                for (std::uint64_t yy = yy0; yy < yy1; ++yy) {
                    // With id.x = 100 and a block at 64, xx0 is 100: reading starts 36 samples
                    // into the block row, writing at column 0 of the cube.
                    const T* row = src + (z - zz) * plane + (yy - by0) * bx + (xx0 - bx0);
                    std::uint16_t* out =
                        cube + (xx0 - id.x) +
                        std::uint64_t{cx} * ((yy - id.y) + std::uint64_t{cy} * (z - id.z));
                    copy_cube_row(row, out, xx1 - xx0);
                }
        }
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    stats.load_us += static_cast<std::uint64_t>(us.count());
    stats.tiles += visited;
    stats.cached += cached;
}

} // namespace

void handle_block_work(const block_source& source, cache_helper& cache, const block_geometry& g,
                       const job_id& id, std::uint32_t zz, std::uint16_t* cube, job_stats& stats)
{
    if (g.sample_bytes == 1)
        load_blocks<unsigned char>(source, cache, g, id, zz, cube, stats);
    else if (g.sample_bytes == 2)
        load_blocks<unsigned short>(source, cache, g, id, zz, cube, stats);
    else
        throw std::logic_error("unsuported bps");
}

} // namespace vorn::convert
