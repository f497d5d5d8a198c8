// The downsampling accumulator of the overview volumes: from tiles of the input slices, fed in
// any order and from several threads, it builds the maximum (MIP) and mean (AVG) of every block
// of fx × fy × fz input voxels, remembers which tiles of which slice it has absorbed, keeps its
// state in a resumable downsample file, and encodes the MIP volume as a WebM file.
#pragma once

#include "convert/cube-enc-opts.hh"
#include "vorn/mem-file.hh"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace vorn::convert {

class dshelper {
public:
    virtual ~dshelper();

    // Absorbs one tile of input slice z at (x, y), a multiple of the tile size: channel-planar
    // voxels of T (channel c starts at c × tw × th), rows tw apart; only the part inside the
    // slice is read. A tile already absorbed, or being absorbed by another thread, is ignored.
    virtual void add_tile(std::uint32_t z, std::uint32_t x, std::uint32_t y, std::uint32_t tw,
                          std::uint32_t th, const void* data) = 0;

    // Writes the state. create: the whole file, written to "<path>.tmp", synced and renamed
    // over path (then the directory is synced). Otherwise only the changed planes and masks,
    // first to a synced journal "<path>.journal", then in place, then the journal is removed;
    // a layout that changed since the file was written makes it a create save. Throws
    // std::runtime_error "failed to open file", "failed to write downsample", "failed to sync
    // data", "failed to close downsample", "failed to sync dir".
    virtual void save_downsample(const std::filesystem::path& path, bool create) = 0;

    // Reads a state saved when slices input slices were known (the highest slice that had a
    // tile, plus one) into this fresh object; a complete journal
    // left by an interrupted update save is applied first, a torn one ignored. Throws
    // std::runtime_error "failed to open file", "failed to read downsample".
    virtual void load_downsample(const std::filesystem::path& path, std::uint32_t slices) = 0;

    // Makes the saves cover slices input slices, also trailing ones no tile came from (a stack
    // that ends in blank slices): a load is given the stack's whole depth.
    virtual void set_slice_count(std::uint32_t slices) = 0;

    // The largest MIP value divided by the full scale (255 or 65535); 0 without planes.
    virtual double max_value() = 0;

    // Gives the AVG volume of channel through avg (empty unless avg_done is below the version)
    // and returns the version with the MIP volume encoded as WebM (empty unless mip_done is
    // below the version). Planes never filled count as zeros: MIP 0, AVG 65535.
    virtual std::pair<std::uint64_t, mem_file>
    encode_volumes(std::promise<std::vector<std::uint16_t>>& avg, cube_enc_opts opts,
                   std::uint64_t mip_done, std::uint64_t avg_done, unsigned channel) = 0;

    // True when every tile of slice z has been absorbed.
    virtual bool slice_complete(std::uint32_t z) = 0;

    // The origins {x, y} of the tiles of slice z not yet absorbed, row by row. Repairs a mask
    // whose padding bits are clear ("fixpad" on the standard error); the next save writes it.
    virtual std::vector<std::array<std::uint32_t, 2>>
    missing_tiles(std::uint32_t z, std::uint32_t tw, std::uint32_t th) = 0;

    // The geometry, set by the converter before any operation.
    bool _initialized = false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t channels = 0; // only the first 4 are accumulated
    std::uint32_t fx = 1, fy = 1, fz = 1;
    std::uint32_t out_width = 0, out_height = 0;
    // Tiles absorbed so far; grows only once a tile's values are in its plane.
    std::atomic<std::uint64_t> version{0};
};

// T is unsigned char or unsigned short.
template <class T>
std::shared_ptr<dshelper> make_dshelper();

} // namespace vorn::convert
