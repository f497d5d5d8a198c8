// Tiled copies of TIFF slices: one image rewritten as tiles (or strips) with separate planes,
// carrying the input's block size and the checksum of its pixels in its description, written
// to disk so that the final name only ever holds a complete file.
#pragma once

#include "convert/tiff-slice.hh"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <tiffio.h>

namespace vorn::convert {

// W in the low half, H in the high half: 0:0 tiles of 1024², W:0 tiles of W², W:H tiles of
// W × H, 0:H strips of H rows.
using tiling_request = std::uint64_t;

constexpr tiling_request make_tiling_request(std::uint32_t w, std::uint32_t h)
{
    return std::uint64_t{w} | std::uint64_t{h} << 32;
}

// Copies the current image of in into out (opened for writing). block_callback, when set,
// sees every input block once. False on any refusal or failure; block reading errors pass
// through as exceptions.
bool write_tiled(TIFF* in, TIFF* out, tiling_request request, const tile_callback& block_callback);

// write_tiled into memory, then the bytes to "<stem>.tif-temp" beside output (synced, under
// io_mutex when given), renamed over output, the directory synced. False on any failure; the
// temporary file is then removed and an old output stays as it was.
bool convert_to_tiled(TIFF* in, const std::filesystem::path& output, tiling_request request,
                      const tile_callback& block_callback, std::mutex* io_mutex);

// The --to-tiled mode. Throws std::runtime_error("failed to convert").
void to_tiled(const char* input, const std::filesystem::path& output, tiling_request request);

namespace detail {
// Called after the temporary file is complete and before the rename (tests stop the process
// there).
extern void (*before_tiled_rename)();
} // namespace detail

} // namespace vorn::convert
