// Shared by the cube file fuzz targets: runs a loader over the input bytes and loads the cube
// when it is small, so that a fuzzer finds faults in headers and bodies rather than memory
// limits. Every error must be an exception; a crash or a sanitizer report is a finding.
#pragma once

#include "vorn-test/mem-file-util.hh"
#include "vorn/cube-loader.hh"
#include "vorn/streambuf.hh"

#include <cstdint>
#include <cstring>
#include <exception>

inline void fuzz_cube_file(const char* name, const std::uint8_t* data, std::size_t size)
{
    auto sb = vorn::make_streambuf(
        vorn::test::make_mem_file({reinterpret_cast<const char*>(data), size}, size < 4000));
    try {
        auto loader = vorn::make_cube_loader(name, *sb);
        if (!loader)
            return;
        auto s = loader->sizes();
        std::uint64_t bytes = std::uint64_t{s[0]} * s[1] * s[2] * vorn::voxel_bytes(loader->type());
        if (bytes <= (16u << 20))
            loader->load_cube();
    } catch (const std::exception&) {
    }
}
