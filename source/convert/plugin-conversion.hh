// One conversion read through an image-loader plug-in: what a run rebuilds from its work
// directory before it starts making cubes.
#pragma once

#include "convert/image-loader.hh"
#include "convert/state-file.hh"

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <vector>

namespace vorn::convert {

class conversion_helper2 {
public:
    // Opens and locks workdir/"state", refuses it when anyone but its owner may write it (it
    // names the library that is loaded), reads it, loads the plug-in it names with its first
    // argument, checks the plug-in against the state and reads the downsampled volume through
    // it; the file stays open for appending. A module of an earlier call is unloaded first, a
    // refused one before the call throws; err must outlive the loaded module. The state of a
    // TIFF conversion on the same directory must be released before: the lock belongs to one
    // open file. Progress goes to err.
    void load_state(const std::filesystem::path& workdir, std::ostream& err);

    std::filesystem::path workdir;
    plugin_state state;
    std::unique_ptr<state_file> file;
    std::unique_ptr<image_loader_module> module;
    std::array<std::uint32_t, 3> block_sizes{}, ds_sizes{};
    // The downsampled volume, ds_sizes samples of state.bps bits in native byte order, x fastest.
    std::vector<unsigned char> ds_volume;
    double ds_max = 0; // its largest sample divided by 255 (8 bits) or 65535 (16 bits)
};

} // namespace vorn::convert
