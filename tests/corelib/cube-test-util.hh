// Helpers of the image cube tests: cubes loaded from bytes and files, their voxels, and the
// error a load gives.
#pragma once

#include "vorn-test/mem-file-util.hh"
#include "vorn/cube-loader.hh"
#include "vorn/streambuf.hh"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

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

// What a load of bytes (perhaps damaged ones) gives: the cube, or what the exception said.
struct load_result {
    std::optional<vorn::cube> cube;
    std::string error;          // the exception's message
    std::error_code code;       // its code, when it is a std::system_error
    bool runtime_error = false; // whether it is a std::runtime_error (system errors included)
};

inline load_result try_load(const std::string& name, const std::string& bytes)
{
    load_result r;
    try {
        r.cube = load_bytes(name, bytes);
    } catch (const std::system_error& e) {
        r = {{}, e.what(), e.code(), true};
    } catch (const std::runtime_error& e) {
        r = {{}, e.what(), {}, true};
    } catch (const std::exception& e) {
        r = {{}, e.what(), {}, false};
    }
    return r;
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
