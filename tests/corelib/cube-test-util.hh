// Helpers of the image cube tests: cubes loaded from bytes and files, their voxels, and the
// error a load gives.
#pragma once

#include "vorn-test/mem-file-util.hh"
#include "vorn/cube-loader.hh"
#include "vorn/streambuf.hh"

#include <memory>
#include <stdexcept>
#include <string>

namespace vorn::test {

// A stream buffer over a copy of the bytes.
inline std::unique_ptr<vorn::Streambuf> bytes_streambuf(const std::string& bytes)
{
    return vorn::make_streambuf(vorn::test::make_mem_file(bytes, bytes.size() < 4000));
}

// Loads a whole cube from bytes named `name`; throws what the loader throws.
inline vorn::cube load_bytes(const std::string& name, const std::string& bytes)
{
    auto sb = bytes_streambuf(bytes);
    auto loader = vorn::make_cube_loader(name, *sb);
    if (!loader)
        throw std::runtime_error("Cannot read file: " + name);
    return loader->load_cube();
}

inline vorn::cube load_file(const std::string& path)
{
    auto sb = vorn::make_streambuf(path.c_str());
    auto loader = vorn::make_cube_loader(path, *sb);
    if (!loader)
        throw std::runtime_error("Cannot read file: " + path);
    return loader->load_cube();
}

// The voxels of a cube without row padding.
inline std::string packed_voxels(const vorn::cube& c)
{
    auto v = c.view();
    std::string out;
    auto row = std::size_t{v.width()} * vorn::voxel_bytes(v.type());
    for (unsigned z = 0; z < v.depth(); ++z)
        for (unsigned y = 0; y < v.height(); ++y)
            out.append(v.data() + z * v.zstride() + y * v.ystride(), row);
    return out;
}

// The message of the exception that f throws, or "(no error)".
template <typename F>
std::string error_of(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace vorn::test
