// The cube jobs of a running conversion: their states, the table that keeps every job of a run
// (so a cube is never made twice in one run) and the 26 neighbours a wanted cube brings along.
#pragma once

#include "convert/job-name.hh"
#include "vorn/mem-file.hh"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace vorn::convert {

enum class job_state : std::uint8_t {
    init = 0,    // created, nothing requested
    loading = 1, // its slices are being gathered
    ready = 2,   // all slices gathered; compression, upload or both under way or done
};

struct job_id_hash {
    std::size_t operator()(const job_id& id) const
    {
        std::uint64_t h = ((std::uint64_t{id.x} * 66666667) ^ id.y) * 666667 ^ id.z;
        return static_cast<std::size_t>(h * 17 ^ id.channel);
    }
};

// What the loaders of a job count, from several threads at once.
struct job_stats {
    std::atomic<std::uint64_t> load_us{0}; // time spent reading slices
    std::atomic<std::uint64_t> tiles{0};   // tiles visited
    std::atomic<std::uint64_t> cached{0};  // tiles taken from the cache
};

struct job_st {
    job_state st = job_state::init;
    bool speculative = false; // only a neighbour so far; nobody asked for it
    std::set<std::uint32_t> todo;
    // cube width × height × depth voxels, zeroed when the job starts loading; the compression
    // takes it and frees it.
    std::unique_ptr<std::uint16_t[]> data;
    std::chrono::steady_clock::time_point t_load{}, t_compress{}, t_upload{};
    job_stats stats;
    std::atomic<std::uint64_t> encode_ms{0};
    std::uint64_t bytes = 0; // size of the encoded cube
};

// The jobs of a run by id; a job stays at its address while it is in the table, so work on
// the pools may hold a pointer to it.
using job_table = std::unordered_map<job_id, std::unique_ptr<job_st>, job_id_hash>;

struct neighbour_offset {
    int dx, dy, dz;
    bool near; // every offset 0 or +1
};

// The 26 neighbours of a cube, in cubes, in the order they are created.
extern const std::array<neighbour_offset, 26> neighbour_offsets;

// What marking a job needed found: it was needed already, or it is newly needed and either
// ready already or to be queued. A newly needed job gets its "cube-needed" line.
enum class need_result { known, ready, queue };
need_result mark_needed(job_table& table, const job_id& id);

// Creates the missing neighbours of id inside a volume of sizes in cubes of cube as speculative
// jobs, in table order, and hands each new one to made.
void make_neighbours(job_table& table, const job_id& id, const std::array<std::uint32_t, 3>& sizes,
                     const std::array<std::uint32_t, 3>& cube,
                     const std::function<void(const job_id&, bool near)>& made);

// Reads a pending answer: lines of a decimal sequence number, ':' and a job name. fn gets the
// number of every accepted line and its cube (null for an overview name). A cube off the grid
// or of another channel is printed as "x y z" on err and skipped, as is a name that does not
// parse unless strict. Throws std::runtime_error "line err2" (no number and ':'), "line err"
// (strict, a name that does not parse), "err read line".
void read_pending(const mem_file& body, const std::array<std::uint32_t, 3>& sizes,
                  const std::array<std::uint32_t, 3>& cube, bool strict, std::ostream& err,
                  const std::function<void(std::uint64_t seq, const job_id* cube)>& fn);

// The text of a memory file (an answer body).
std::string mem_file_text(const mem_file& f);

} // namespace vorn::convert
