// Writes one three-dimensional voxel block as an NRRD file (version 4, attached header).
// The layout is described in docs/formats/nrrd.md.
#pragma once

#include "vorn/cube.hh"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vorn {

class nrrd_output {
public:
    // Writes the magic line at once; callers may add "# " comment lines to the stream before
    // finish_impl.
    nrrd_output(std::ostream& stream, bool gzip);

    // Writes the header and the body; row (y, z) is read at data + z·zstride + y·ystride.
    // origin (3 doubles) and direction (9 doubles) may be null; without a direction the
    // identity is written, without an origin no "space origin" line. Throws std::runtime_error
    // "Failed to write header." or "Failed to write body." when the stream fails (the body is also
    // flushed and checked), std::logic_error "Unknown cube type." for unknown and
    // std::runtime_error "cube type not supported" for values outside the type table.
    void finish_impl(const void* data, cube_type type, std::uint32_t width, std::uint32_t height,
                     std::uint32_t depth, std::uint64_t ystride, std::uint64_t zstride,
                     const double* origin = nullptr, const double* direction = nullptr);

    // Writes tightly packed voxels gzip-compressed to a file (created or truncated). Throws
    // std::runtime_error "failed to open file for write", the errors of finish_impl, or
    // "failed to write file" when closing fails; after a failure the file is removed.
    static void save_impl(const std::string& path, const void* data, cube_type type,
                          std::uint32_t width, std::uint32_t height, std::uint32_t depth);

    // Writes a cube with its padded rows.
    void finish(const cube& c, const double* origin = nullptr, const double* direction = nullptr)
    {
        auto v = c.view();
        finish_impl(v.data(), v.type(), v.width(), v.height(), v.depth(), v.ystride(), v.zstride(),
                    origin, direction);
    }

private:
    std::ostream& _stream;
    bool _gzip;
};

} // namespace vorn
