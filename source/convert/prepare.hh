// The preparation of a new conversion: the scan of the input slices, the choice of the overview
// factors and of the cube size, the first overview samples, the summary and the initial state.
#pragma once

#include "convert/dshelper.hh"
#include "convert/prepare-args.hh"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::convert {

struct ds_choice {
    std::array<std::uint32_t, 3> factors{};
    std::uint32_t width = 0, height = 0; // the downsampled plane
};

// The overview factors of W × H slices: the given ones when given[0] is not 0, else the
// smallest steps, each on the axis with the smallest downsampled voxel, that bring the plane
// to w · h · (w + h) ≤ 671,088,641.
ds_choice choose_factors(std::uint32_t W, std::uint32_t H, const std::array<double, 3>& res,
                         const std::array<std::uint32_t, 3>& given);

// The cube size of a W × H × D volume: one cube in x and y (and the whole depth) when it holds
// at most 16,777,216 voxels, else the longest physical extent is divided until it does.
std::array<std::uint32_t, 3> choose_cube_size(std::uint32_t W, std::uint32_t H, std::uint32_t D,
                                              const std::array<double, 3>& res);

// The three summary lines and the warning about the cube size, as written on standard error.
struct summary_values {
    std::uint16_t bps = 0, spp = 0;
    std::array<std::uint32_t, 3> sizes{}, cube_size{}, ds_sizes{};
    std::array<double, 3> resolution{}, factors{};
};
std::string summary_text(const summary_values& v);

struct slice_entry {
    std::string name;
    std::uint32_t page = 0;
};

// Refuses a value that becomes one line of the state file: a line feed in it would end that line
// and start one of the value's choosing. what names the value in the message.
void check_state_value(const std::string& value, const char* what);

class prepare_helper {
public:
    // Walks every page of the input, fixes the geometry and the factors and feeds a band of
    // every page to the overview accumulator from jobs sampling threads. Throws the user errors
    // of the input; every thread has ended when it returns or throws.
    void scan_slices(const PrepareArgs& args, unsigned jobs);
    // Saves workdir/"downsample" and writes workdir/"state".
    void write_state(const std::filesystem::path& workdir, const std::array<double, 3>& res) const;
    void print_summary(std::ostream& err, const std::array<double, 3>& res) const;

    std::uint32_t width = 0, height = 0, depth = 0;
    std::uint16_t spp = 0, bps = 0;
    std::vector<slice_entry> slices;
    std::shared_ptr<dshelper> ds;
    std::array<std::uint32_t, 3> cube_size{}, factors{}, ds_sizes{};

private:
    template <class T>
    void handle(double ratio);
    void queue(slice_entry entry, std::uint64_t ahead);

    std::mutex _mutex;
    std::condition_variable _work, _space;
    bool _finished = false;
    std::uint64_t _next = 0;
    std::exception_ptr _failure; // the first failure of a sampling thread
};

// What the preparation of a plug-in conversion learns from the plug-in.
struct plugin_prepare_info {
    std::uint16_t bps = 0;
    std::array<std::uint32_t, 3> sizes{}, cube_size{}, ds_sizes{};
    std::array<double, 3> resolution{}, factors{};
    std::vector<std::string> args; // the plug-in arguments, the first one handed to it

    void print_summary(std::ostream& err) const;
    // Writes workdir/"state" in its plug-in form, naming the plug-in by path.
    void write_state(const std::filesystem::path& workdir, const std::string& path,
                     std::ostream& err) const;
};

// The preparation of a conversion read through the plug-in args.plugin: queries it, checks what
// it reports and writes the state file; progress and the summary go to err. Throws
// reported_error without a plug-in argument, std::runtime_error "unsuported bps" for a pixel
// type other than 1 or 2, and the errors of image_loader_module and of the checks.
void prepare_plugin(const PrepareArgs& args, const std::filesystem::path& workdir,
                    std::ostream& err);

} // namespace vorn::convert
