/*
 * Restores a plug-in conversion from its work directory: reads the state file, loads the plug-in
 * named there, compares the two and fetches the overview volume with its largest sample.
 */
#include "convert/plugin-conversion.hh"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::convert {

namespace {

[[noreturn]] void fail(const std::string& message)
{
    throw std::runtime_error(message);
}

// The state names a library that this run loads and runs: a file that another user could have
// written would let that user run code as this one.
void check_owner_only(std::FILE* file, const std::filesystem::path& path)
{
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0)
        fail("failed to open read");
    // Mode 0644 passes, 0664 does not. The open file is examined, not the path, so the check
    // covers the very file that is read.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fail("refusing a state file that others may write: " + path.string());
}

std::string read_rest(std::FILE* file)
{
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    if (std::ferror(file))
        fail("failed to read line");
    return text;
}

// Scales the largest sample to 0 to 1, so 8-bit 255 and 16-bit 65535 both give 1.0; an empty
// volume gives 0.
double largest_sample(const std::vector<unsigned char>& volume, std::uint16_t bps)
{
    if (bps == 8) {
        auto it = std::max_element(volume.begin(), volume.end());
        return it == volume.end() ? 0.0 : *it / 255.0;
    }
    std::uint16_t best = 0;
    for (std::size_t i = 0; i + 1 < volume.size(); i += 2) {
        std::uint16_t v;
        std::memcpy(&v, volume.data() + i, sizeof v);
        best = std::max(best, v);
    }
    return best / 65535.0;
}

} // namespace

// Drops the previous module and state first. module is set last, so after an exception it is
// empty, though other members may already hold new values.
void conversion_helper2::load_state(const std::filesystem::path& dir, std::ostream& err)
{
    module.reset();
    file.reset();
    workdir = dir;
    file = std::make_unique<state_file>(workdir);
    // Must come before the state is parsed and the library it names is loaded.
    check_owner_only(file->get(), workdir / "state");
    state = {};
    {
        std::istringstream in(read_rest(file->get()));
        read_plugin_state(in, state);
    }
    file->at_end();
    if (state.bps != 8 && state.bps != 16)
        fail("unsuported bps");

    // Kept only once everything checks out: a refused plug-in is unloaded at once.
    auto loaded = std::make_unique<image_loader_module>(state.plugin, state.args.front(), err);
    const int type = loaded->pixel_type();
    if (type != 1 && type != 2)
        fail("unsuported bps");
    // Type 1 stands for 8-bit samples, type 2 for 16-bit ones.
    if ((type == 1 ? 8 : 16) != state.bps)
        fail("the plug-in's pixel type " + std::to_string(type) + " does not match bps " +
             std::to_string(state.bps));
    if (loaded->sizes() != state.sizes)
        fail("the plug-in's volume size differs from the state's");
    ds_sizes = loaded->sizes_downsample();
    block_sizes = loaded->block_sizes();
    // Also protects the remainder below from a division by zero.
    if (block_sizes[0] == 0 || block_sizes[1] == 0 || block_sizes[2] == 0)
        fail("plug-in block sizes hold 0");
    if (state.cube_size[2] % block_sizes[2] != 0)
        fail("the cube depth " + std::to_string(state.cube_size[2]) +
             " is not a multiple of the plug-in's block depth " + std::to_string(block_sizes[2]));
    // The block buffers must fit as well; the loader allocates them later.
    const std::uint64_t sample = state.bps / 8;
    // Called for its check alone; the size is not kept.
    plugin_buffer_bytes(block_sizes[0], block_sizes[1], block_sizes[2], sample);
    ds_volume.assign(plugin_buffer_bytes(ds_sizes[0], ds_sizes[1], ds_sizes[2], sample), 0);
    // The strides are in bytes: 100 x 50 samples of 16 bits give rows of 200 and slices of 10000.
    loaded->load_voxels_downsample(ds_volume.data(), std::uint64_t{ds_sizes[0]} * sample,
                                   std::uint64_t{ds_sizes[0]} * ds_sizes[1] * sample);
    ds_max = largest_sample(ds_volume, state.bps);
    module = std::move(loaded);
    err << "  DONE\n" << std::flush;
}

} // namespace vorn::convert
