// Reading one TIFF slice block by block. A block is the unit the file stores (one tile or one
// strip); it is delivered as one plane per sample, widened to 8- or 16-bit samples. A cache
// keeps the decoded blocks a moving row of output tiles still needs, so every block is decoded
// once whatever tile size the caller regroups them into.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <tiffio.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::convert {

struct tiff_block_reader;

// Reads the block whose origin is (x, y) into dst as spp planes of block_w × block_h samples;
// only the part inside the image is written.
using read_block_fn = void (*)(const tiff_block_reader& reader, TIFF* tif,
                               std::vector<unsigned char>& scratch, std::uint32_t x,
                               std::uint32_t y, void* dst);

struct tiff_block_reader {
    std::uint32_t width = 0;
    std::uint32_t length = 0;
    std::uint16_t spp = 0;
    std::uint16_t bps = 0;
    std::uint64_t block_bytes = 0;   // decoded bytes of one read (one tile or strip)
    std::uint64_t scratch_bytes = 0; // raw bytes of one block of all samples
    std::uint32_t block_w = 0;
    std::uint32_t block_h = 0;
    read_block_fn read_block = nullptr;
};

// Handed blocks (origin, block size, block planes) or tiles (origin, full tile size, tile
// planes); the samples are unsigned char or unsigned short by the bits per sample. False stops
// the operation.
using tile_callback = std::function<bool(std::uint32_t x, std::uint32_t y, std::int32_t w,
                                         std::int32_t h, const void* data)>;

// Tile origins {x, y} with non-decreasing y, ended by {width, length}.
using tile_origin = std::array<std::uint32_t, 2>;

// Checks that the current directory is a supported kind and reports its geometry (a palette
// page as 3 samples of 16 bits). Throws std::runtime_error.
void read_tiff_info(TIFF* tif, std::uint32_t& width, std::uint32_t& length, std::uint16_t& samples,
                    std::uint16_t& bits);

// {tile width, tile length} of a tiled file, {0, rows per strip} of a stripped one.
std::pair<std::uint32_t, std::uint32_t> tiff_block_size(TIFF* tif);

// Fills the block geometry and the reading procedure of reader for the current directory.
// T = unsigned char takes 1, 2, 4 and 8 bits, T = unsigned short 16 bits. Throws
// std::runtime_error.
template <class T>
void read_tiff_slice(tiff_block_reader& reader, TIFF* tif);

// Copies the overlap of a source rectangle into a destination rectangle, plane by plane, up to
// x_end and y_end.
template <class T>
void copy_block(T* dst, std::uint32_t dst_x0, std::uint32_t dst_y0, std::uint32_t dst_w,
                std::uint32_t dst_h, const T* src, std::uint32_t src_x0, std::uint32_t src_y0,
                std::uint32_t src_w, std::uint32_t src_h, std::uint32_t x_end, std::uint32_t y_end,
                std::uint32_t planes)
{
    std::uint32_t x_lo = std::max(dst_x0, src_x0), y_lo = std::max(dst_y0, src_y0);
    std::uint32_t x_hi = std::min(x_end, src_x0 + src_w);
    std::uint32_t y_hi = std::min(y_end, src_y0 + src_h);
    if (x_hi <= x_lo)
        return;
    std::size_t count = x_hi - x_lo;
    std::size_t dplane = std::size_t{dst_w} * dst_h, splane = std::size_t{src_w} * src_h;
    for (std::uint32_t p = 0; p < planes; ++p)
        for (std::uint32_t y = y_lo; y < y_hi; ++y)
            std::copy_n(src + p * splane + std::size_t{y - src_y0} * src_w + (x_lo - src_x0), count,
                        dst + p * dplane + std::size_t{y - dst_y0} * dst_w + (x_lo - dst_x0));
}

// The decoded blocks of one slice, kept under their origin; buffers of blocks that the current
// row of tiles has passed are recycled for new blocks. Entries are never removed, so a block
// is read at most once.
template <class T>
class block_cache {
public:
    block_cache(const tiff_block_reader& reader, TIFF* tif, std::vector<unsigned char>& scratch,
                tile_callback block_callback = {})
        : _reader(reader), _tif(tif), _scratch(scratch), _callback(std::move(block_callback))
    {
    }

    // The planes of the block at (x, y) for a tile row starting at y_cur (non-decreasing over
    // the calls); null when the block callback refused it or its buffer was recycled.
    const T* get(std::uint32_t x, std::uint32_t y, std::uint32_t y_cur);

    // Blocks whose buffer is live.
    std::size_t live() const { return _heap.size(); }

private:
    struct entry {
        std::unique_ptr<T[]> buf;
        std::uint32_t yval = 0;
    };
    struct later {
        bool operator()(const entry* a, const entry* b) const { return a->yval > b->yval; }
    };

    const tiff_block_reader& _reader;
    TIFF* _tif;
    std::vector<unsigned char>& _scratch;
    tile_callback _callback;
    std::unordered_map<std::uint64_t, entry> _blocks;
    std::priority_queue<entry*, std::vector<entry*>, later> _heap;
};

// Gathers the tile at (x0, y0) of tile_w × tile_h samples per plane from the cache into tile;
// only its part inside the image is written. False when a block is unavailable.
template <class T>
bool gather_tile(block_cache<T>& cache, const tiff_block_reader& reader, std::uint32_t x0,
                 std::uint32_t y0, std::uint32_t tile_w, std::uint32_t tile_h, T* tile);

// Regroups the blocks of an 8- or 16-bit slice into tiles of tile_w × tile_h (at least 1 each)
// and hands each to callback, in raster order or the order of selected. False on other bits,
// a refusal or an unavailable block; block reading errors pass through.
bool for_each_tiff_tile(TIFF* tif, std::uint32_t tile_w, std::uint32_t tile_h,
                        const tile_callback& callback, const tile_origin* selected = nullptr);

// Reads the four geometry fields; false when one is missing.
bool read_geometry(TIFF* tif, tiff_block_reader& reader);

} // namespace vorn::convert
