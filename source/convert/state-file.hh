// The work directory's "state" file: a header that describes the input volume, written once by
// the preparation, then one log line for every step of the conversion that must survive a stop.
// The reader rebuilds from it what a run needs to resume; the appender adds log lines, each
// flushed at once.
#pragma once

#include "convert/job-name.hh"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace vorn::convert {

struct slice_record {
    std::filesystem::path tiled; // the slice's tiled copy; empty until one is known
    std::uint32_t page = 0;      // the TIFF directory index inside the file
    std::string name;            // the file name as given, or "BLACK" / "WHITE"
};

// What the log lines of either form record.
struct state_log {
    std::vector<job_id> needed;  // "cube-needed", in log order, each job once
    std::vector<job_id> ready;   // "cube-ready", in log order, each job once
    std::string token;           // the last "token" line's value
    std::uint64_t mip_count = 0; // "downsample-ready N:mip" (the plug-in form: N)
    std::uint64_t avg_count = 0; // "downsample-ready N:avg"
};

// The state of a conversion with TIFF input.
struct tiff_state {
    std::array<std::uint32_t, 3> sizes{}; // W, H, D
    std::uint16_t spp = 0, bps = 0;
    std::array<std::uint32_t, 3> cube_size{};
    std::array<double, 3> resolution{};
    std::array<std::uint32_t, 3> factors{};
    std::vector<slice_record> slices;
    state_log log;
    std::string plugin; // set when the file belongs to the plug-in form; nothing else is read

    // The downsampled volume size: each size divided by its factor, rounded up.
    std::array<std::uint32_t, 3> ds_sizes() const;
};

// The state of a conversion read through an image-loader plug-in.
struct plugin_state {
    std::string plugin;
    std::array<std::uint32_t, 3> sizes{};
    std::uint16_t spp = 0, bps = 0;
    std::array<std::uint32_t, 3> cube_size{};
    std::array<double, 3> resolution{};
    std::array<double, 3> factors{};
    std::vector<std::string> args; // the "file" lines; the first one goes to the plug-in
    state_log log;                 // log.mip_count is the count of the uploaded volume
};

// Reads a TIFF state from its start: lines of at most 510 characters; stops at a "plugin" line
// (state.plugin then set). Throws std::runtime_error with the message of the failed line
// ("failed to read a valid line", "failed to parse cube", "cube off the grid: " and the name
// after printing its position on err, "corrupt state file: " and the key of a missing, repeated
// or zero header value, ...).
void read_tiff_state(std::FILE* file, tiff_state& state, std::ostream& err);

// Reads a plug-in state; a last line without a line feed is accepted. Throws
// std::runtime_error ("failed to parse ...", "unknown line", "failed to read line", "corrupt
// state file: " and the key).
void read_plugin_state(std::istream& in, plugin_state& state);

// The header lines of either form.
std::string tiff_state_header(const tiff_state& state);
std::string plugin_state_header(const plugin_state& state);

// Writes a new "state" file in workdir (mode 0600: it will hold the catalog token), replacing an
// earlier one. Throws std::runtime_error "failed to open state file" or "failed to save state
// file".
void write_state_file(const std::filesystem::path& workdir, const std::string& text);

// The open and locked "state" file of a run. The lock is an flock on the open file, so it stays
// while any other descriptor of the file is opened and closed, and ends with this object.
class state_file {
public:
    // Opens workdir/"state" for reading and appending and takes the lock. Throws
    // std::runtime_error "failed to open log file", or reported_error "failed to lock log file"
    // when another run holds the directory.
    explicit state_file(const std::filesystem::path& workdir);
    ~state_file();
    state_file(const state_file&) = delete;
    state_file& operator=(const state_file&) = delete;

    std::FILE* get() const { return _file; }
    // After the reading: checks that the file ends where the reading did and stands there.
    void at_end();
    // One log line, written and flushed ("failed to write log", "failed to flush"); sync also
    // commits it to disk ("failed to sync").
    void append(const std::string& line, bool sync = false);

private:
    std::FILE* _file = nullptr;
};

} // namespace vorn::convert
