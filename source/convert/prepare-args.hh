// The settings of a new conversion, filled by the command line and read by the preparation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorn::convert {

struct PrepareArgs {
    // One entry per slice, in slice order: a TIFF file name, or "BLACK" or "WHITE" for a slice
    // without a file.
    std::vector<std::string> files;
    std::array<double, 3> resolution{};       // voxel size; x > 0 once given
    std::array<std::uint32_t, 3> cube_size{}; // 0: chosen by the preparation
    std::array<std::uint32_t, 3> factors{};   // downsample factors; 0: chosen by the preparation
    double ratio = 0.003;                     // share of each slice's rows sampled
    std::string plugin;
    std::vector<std::string> plugin_args;

    // Scans the slices with jobs sampling threads and writes the work directory's "downsample"
    // and "state" files; prints the summary on standard error.
    void prepare(const std::filesystem::path& workdir, unsigned jobs) const;
};

// True for the names of slices without a file.
inline bool is_blank_slice(const std::string& name)
{
    return name == "BLACK" || name == "WHITE";
}

} // namespace vorn::convert
