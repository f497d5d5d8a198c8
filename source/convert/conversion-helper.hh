// One conversion with TIFF input: what a run rebuilds from its work directory, the job table and
// the scheduler that decides what to make next, and the loaders that gather cubes from the
// input slices and sweep the slices into the overview volumes and their tiled copies.
#pragma once

#include "convert/cache-helper.hh"
#include "convert/cube-enc-opts.hh"
#include "convert/dshelper.hh"
#include "convert/job-steps.hh"
#include "convert/job-table.hh"
#include "convert/server-args.hh"
#include "convert/state-file.hh"
#include "convert/tiff-holder.hh"
#include "convert/tiff-slice.hh"
#include "convert/upload-link.hh"
#include "vorn/asio.hh"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vorn::convert {

// The path of the tiled copy of a page: in dir, or beside the input when dir is empty; the
// input's stem, "-tiled", '-' and the page index for pages other than 0, the input's extension.
std::filesystem::path tiled_copy_path(const std::filesystem::path& dir,
                                      const std::filesystem::path& input, std::uint32_t page);

// All bytes of a file, read while lock is held (one whole-file read at a time). Throws
// std::runtime_error "error seek", "error tell", "error read" (a short read) or "error read2".
std::vector<unsigned char> read_whole_file(const std::filesystem::path& path, std::mutex& lock);

class conversion_helper {
public:
    using clock = std::chrono::steady_clock;

    // An input slice while it is in use.
    struct file_st {
        std::uint32_t zz = 0;
        Tiff tif; // opened by the first load that finds the slice closed
        bool open = false;
        tiff_block_reader reader; // tile size and read procedure of the open page
        clock::time_point last_use{};
        clock::time_point sweep_start{}, sweep_end{};
        bool busy = false;       // a cube load reads it
        bool busy_sweep = false; // a sweep works on it
        // Set by a sweep that made a tiled copy while a load was reading the slice.
        std::atomic<bool> tiled_ready{false};
        std::filesystem::path tiled_path; // the copy the last sweep made
        std::filesystem::path superseded; // the input that copy replaces (copies beside inputs)
    };

    // A job with a slice to load: what pick_job found (state null when the slice is not open).
    using pick = job_pick<file_st>;

    // Builds the I/O context, the main pool of jobs threads and the I/O pool of 3 threads.
    explicit conversion_helper(std::optional<std::filesystem::path> tiled = std::nullopt,
                               unsigned jobs = 1);
    ~conversion_helper();
    conversion_helper(const conversion_helper&) = delete;
    conversion_helper& operator=(const conversion_helper&) = delete;

    // Waits until the I/O pool and then the main pool have run all their work (after the I/O
    // context has stopped).
    void join_pools();

    // Opens and locks workdir/"state", reads it and rebuilds the job table from its log, the
    // overview accumulator from workdir/"downsample", the slice queue and the slice needs; the
    // file stays open for appending. Stops early for a plug-in state (state.plugin set).
    // Progress goes to err.
    void load_state(const std::filesystem::path& workdir, std::ostream& err);

    // The scheduler; every member below runs on the I/O context's thread.
    void schedule();
    void add_needed(const job_id& id, bool from_log);
    void add_neighbours(const job_id& id);
    std::optional<pick> pick_job(std::deque<job_id>& queue);
    file_st* open_slice(std::uint32_t z, bool for_sweep);
    void start_load(const pick& p);
    void handle_load_done(const job_id& id, std::uint32_t z, job_st* job, file_st* file);
    void start_compress(const job_id& id, job_st* job);
    void handle_cube_done(const job_id& id, job_st* job, mem_file cube);
    void start_sweep(std::uint32_t z, file_st* file);
    void handle_sweep_done(std::uint32_t z, file_st* file);
    void upload_cubes();
    void handle_pending(unsigned status, const mem_file& body);

    // The loaders, on the pools. handle_slice_work copies the part of slice zz inside the cube
    // of id into the job's buffer through the cache; handle_slice_sweep_work feeds slice zz to
    // the overview accumulator and makes its tiled copy when one is wanted.
    void handle_slice_work(const job_id& id, std::uint32_t zz, file_st& file, job_st& job);
    void handle_slice_sweep_work(std::uint32_t zz, file_st& file);

    // The request targets: the API base path (or "/api/"), then the rest.
    std::string api_target(const std::string& rest) const;

    // The upload steps. upload_catalog writes the catalog on the main pool, uploads it, keeps
    // and logs the answer as the token and then runs the scheduler. upload_overviews encodes
    // both overview volumes on the main pool and uploads those that progressed beyond what the
    // server accepted; it is what a run sets as upload_downsample.
    void upload_catalog();
    void upload_overviews();

    std::filesystem::path workdir;
    std::optional<std::filesystem::path> tiled;
    tiff_state state;
    std::unique_ptr<state_file> file;
    std::shared_ptr<dshelper> ds;
    std::shared_ptr<cache_helper> cache;
    ServerArgs server;
    cube_enc_opts enc;
    unsigned jobs;

    // The I/O context runs the scheduler; work goes to main_pool (compressions, sweeps) and
    // io_pool (slice loads) and comes back to it. Tests may point the pools elsewhere.
    boost::asio::io_context io{1};
    boost::asio::any_io_executor main_pool, io_pool;
    boost::asio::steady_timer tick{io};
    upload_link* link = nullptr;
    // The overview step (encoding and uploading both overview volumes).
    std::function<void()> upload_downsample;
    // The stop level: 0 running, 1 only needed jobs start, 2 nothing starts.
    const std::atomic<int>* stop_level;

    job_table table;
    std::deque<job_id> needed, neighbours;
    std::unordered_map<std::uint32_t, std::unique_ptr<file_st>> open_slices;
    std::deque<std::uint32_t> slice_queue; // every slice, in a random order
    // Slices still to visit: 100 a tiled copy is missing, 1 the overview lacks tiles, 101 both.
    std::map<std::uint32_t, int> slice_need;
    int sweep_limit = 3; // slice sweeps at once (VORN_SWEEP; 0 switches them off)
    unsigned busy_pool = 0, busy_io = 0, busy_sweeps = 0;
    std::optional<clock::time_point> last_poll, last_overview;
    clock::time_point ds_saved;
    bool tick_armed = false;
    std::uint64_t pending_seq = 0;
    std::mutex file_read_lock; // one whole-file read at a time

private:
    void switch_to_tiled(file_st& f);
    void apply_log();
    template <class T>
    void copy_slice(const job_id& id, std::uint32_t zz, file_st& f, job_st& job);

    std::atomic<int> _no_stop{0};
    std::optional<boost::asio::thread_pool> _main_threads, _io_threads;
};

// Continues the conversion kept in workdir until a stop signal ends it: uploads the catalog
// unless the state holds its token, then makes the cubes the server asks for, their neighbours
// and the overview volumes, and uploads them to server. A plug-in state runs through its
// plug-in. A failure of a step ends the run as an exception with the step's message, after the
// pools have been joined.
void resume_conversion(const std::filesystem::path& workdir,
                       const std::optional<std::filesystem::path>& tiled, unsigned jobs,
                       std::uint64_t cache_bytes, ServerArgs server, cube_enc_opts enc);

} // namespace vorn::convert
