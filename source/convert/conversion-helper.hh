// One conversion with TIFF input: what a run rebuilds from its work directory before it starts
// making cubes.
#pragma once

#include "convert/cube-enc-opts.hh"
#include "convert/dshelper.hh"
#include "convert/server-args.hh"
#include "convert/state-file.hh"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::convert {

// The path of the tiled copy of a page: in dir, or beside the input when dir is empty; the
// input's stem, "-tiled", '-' and the page index for pages other than 0, the input's extension.
std::filesystem::path tiled_copy_path(const std::filesystem::path& dir,
                                      const std::filesystem::path& input, std::uint32_t page);

class conversion_helper {
public:
    explicit conversion_helper(std::optional<std::filesystem::path> tiled = std::nullopt);

    // Opens and locks workdir/"state", reads it and rebuilds the overview accumulator from
    // workdir/"downsample", the slice queue and the slice needs; the file stays open for
    // appending. Stops early for a plug-in state (state.plugin set). Progress goes to err.
    void load_state(const std::filesystem::path& workdir, std::ostream& err);

    std::filesystem::path workdir;
    std::optional<std::filesystem::path> tiled;
    tiff_state state;
    std::unique_ptr<state_file> file;
    std::shared_ptr<dshelper> ds;
    std::vector<std::uint32_t> slice_queue; // every slice, in a random order
    // Slices still to visit: 100 a tiled copy is missing, 1 the overview lacks tiles, 101 both.
    std::map<std::uint32_t, int> slice_need;
    int sweep_limit = 3; // slice sweeps at once (VORN_SWEEP; 0 switches them off)
    std::chrono::steady_clock::time_point ds_saved;
};

// Continues the conversion kept in workdir. For now it loads and locks the state (a plug-in
// state is then read again by conversion_helper2, which loads its plug-in) and then fails with
// "conversion service not built yet".
void resume_conversion(const std::filesystem::path& workdir,
                       const std::optional<std::filesystem::path>& tiled, unsigned jobs,
                       std::uint64_t cache_bytes, ServerArgs server, cube_enc_opts enc);

} // namespace vorn::convert
