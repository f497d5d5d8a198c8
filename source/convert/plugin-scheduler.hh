// The job table and scheduler of a conversion read through an image-loader plug-in: the cubes
// the server asks for first, then the near and the far neighbours of wanted cubes, each cube
// gathered from the plug-in's blocks on the one pool that also compresses.
#pragma once

#include "convert/block-loader.hh"
#include "convert/cache-helper.hh"
#include "convert/job-table.hh"
#include "convert/state-file.hh"
#include "convert/upload-link.hh"
#include "vorn/asio.hh"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace vorn::convert {

class plugin_scheduler {
public:
    using clock = std::chrono::steady_clock;

    // The blocks of one z origin while cubes use them.
    struct block_st {
        std::uint32_t zz = 0;
        bool busy = false; // a load reads blocks of this origin
        clock::time_point last_use{};
    };

    struct pick {
        job_id id;
        std::uint32_t zz = 0;
        block_st* block = nullptr; // null when the origin has no state yet
        job_st* job = nullptr;
        int queue = 0; // 0 needed, 1 near, 2 far
    };

    // Loads and compressions run on pool, jobs at a time; everything else on io's thread.
    plugin_scheduler(boost::asio::io_context& io, boost::asio::any_io_executor pool, unsigned jobs);
    plugin_scheduler(const plugin_scheduler&) = delete;
    plugin_scheduler& operator=(const plugin_scheduler&) = delete;
    ~plugin_scheduler();

    // Rebuilds the table from a resumed log: ready cubes, then needed ones with neighbours.
    void apply_log(const state_log& log);

    void schedule();
    void add_needed(const job_id& id, bool from_log);
    void add_neighbours(const job_id& id);
    std::optional<pick> pick_job(std::deque<job_id>& queue);
    block_st* open_block(std::uint32_t zz);
    void start_load(const pick& p);
    void handle_load_done(const job_id& id, std::uint32_t zz, job_st* job, block_st* block);
    void start_compress(const job_id& id, job_st* job);
    void handle_cube_done(const job_id& id, job_st* job, mem_file cube);
    void upload_cubes();
    void handle_pending(unsigned status, const mem_file& body);

    // Set by the conversion before the first schedule.
    block_geometry geometry;
    const block_source* source = nullptr;
    std::shared_ptr<cache_helper> cache;
    state_file* log = nullptr;
    upload_link* link = nullptr;
    std::string repo;
    const std::atomic<int>* stop_level; // 0 running, 1 only needed jobs, 2 nothing

    unsigned jobs;
    unsigned busy = 0; // loads and compressions on the pool
    job_table table;
    std::deque<job_id> needed, near, far;
    std::unordered_map<std::uint32_t, std::unique_ptr<block_st>> blocks;
    std::optional<clock::time_point> last_poll;
    bool tick_armed = false;
    std::uint64_t pending_seq = 0;
    boost::asio::io_context& io;
    boost::asio::any_io_executor pool;
    boost::asio::steady_timer tick;

private:
    std::atomic<int> _no_stop{0};
};

} // namespace vorn::convert
