// Cube loaders: one-shot readers of one image file that holds one block of voxels. A loader
// reads the file's header when it is made, then tells the voxel type and the sizes, and reads
// every voxel once into memory that the caller provides, with the caller's strides.
#pragma once

#include "vorn/assert.hh"
#include "vorn/cube.hh"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vorn {

class Streambuf;

// Loaders refuse files whose voxels would take more than this many bytes.
inline constexpr std::uint64_t max_cube_bytes = std::uint64_t{1} << 40;

class cube_loader {
public:
    cube_loader(const cube_loader&) = delete;
    cube_loader& operator=(const cube_loader&) = delete;
    virtual ~cube_loader();

    cube_type type() const
    {
        vorn_assert(_valid);
        return _type;
    }
    const std::array<std::uint32_t, 3>& sizes() const
    {
        vorn_assert(_valid);
        return _sizes;
    }

    // Reads every voxel: row (y, z) goes to buf + z·zstride + y·ystride. Loads once.
    void load(char* buf, std::uint64_t ystride, std::uint64_t zstride)
    {
        vorn_assert(_valid);
        do_load(buf, ystride, zstride);
        _valid = false;
    }

    // Allocates a cube of the loader's type and sizes and loads it.
    cube load_cube();

protected:
    explicit cube_loader(Streambuf& file) noexcept : _file(file) {}

    // Stores type and sizes. Throws std::system_error (EINVAL) "cube too large" when the
    // voxels would exceed max_cube_bytes.
    void set_info(cube_type type, std::array<std::uint32_t, 3> sizes);

    virtual void do_load(char* buf, std::uint64_t ystride, std::uint64_t zstride) = 0;

    // True when a size is 0: the cube has no voxels, and the loaders do not walk its rows
    // (a width of 0 with 2^32 - 1 rows and slices would otherwise take forever).
    bool no_voxels() const { return _sizes[0] == 0 || _sizes[1] == 0 || _sizes[2] == 0; }

    Streambuf& _file;
    std::array<std::uint32_t, 3> _sizes{0, 0, 0};
    cube_type _type = cube_type::unknown;
    bool _valid = false;
};

// Chooses the loader by the name's extension (ASCII case ignored): .nrrd, .tif/.tiff,
// .v3draw, .v3dpbd, .webm, .hevc, each after at least one character. An unknown extension
// gives an empty pointer; errors of the loader's header propagate. The stream must stand at
// the start of the file and outlive the loader.
std::unique_ptr<cube_loader> make_cube_loader(std::string_view name, Streambuf& file);

} // namespace vorn
