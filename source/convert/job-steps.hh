// The steps both schedulers of a conversion take the same way: picking the next piece a job
// may load (a slice, or a block origin along z), trimming the states of idle pieces, compressing
// a gathered cube on a pool, uploading it, reading a pending answer and rebuilding the table
// from a resumed log.
#pragma once

#include "convert/cube-enc-opts.hh"
#include "convert/job-table.hh"
#include "convert/state-file.hh"
#include "convert/upload-link.hh"
#include "vorn/asio.hh"
#include "vorn/assert.hh"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::convert {

// A job with a piece to load, and the piece's state (null when it has none yet).
template <class State>
struct job_pick {
    job_id id;
    std::uint32_t z = 0;
    State* state = nullptr;
    job_st* job = nullptr;
};

// Finds the next job in queue that has a piece to load: ready jobs leave the queue, a job in
// init is started with the pieces fill gives it and its cube buffer of voxels samples; a piece
// whose state exists and is not busy is marked busy. Jobs stay queued while they load.
template <class States>
auto pick_from(std::deque<job_id>& queue, job_table& table, States& states, std::size_t voxels,
               const std::function<void(const job_id&, std::set<std::uint32_t>&)>& fill)
    -> std::optional<job_pick<typename States::mapped_type::element_type>>
{
    using state = typename States::mapped_type::element_type;
    for (auto it = queue.begin(); it != queue.end();) {
        auto jt = table.find(*it);
        // clang-format off
        vorn_assert(jt != table.end());
        // clang-format on
        job_st& j = *jt->second;
        if (j.st == job_state::ready) {
            // clang-format off
            vorn_assert(j.todo.empty());
            // clang-format on
            it = queue.erase(it);
            continue;
        }
        if (j.st == job_state::init) {
            fill(*it, j.todo);
            j.st = job_state::loading;
            j.data = std::make_unique<std::uint16_t[]>(voxels);
        }
        for (std::uint32_t z : j.todo) {
            auto st = states.find(z);
            if (st == states.end())
                return job_pick<state>{*it, z, nullptr, &j};
            if (!st->second->busy) {
                st->second->busy = true;
                return job_pick<state>{*it, z, st->second.get(), &j};
            }
        }
        ++it;
    }
    return std::nullopt;
}

// When states holds more than above, closes the least recently used idle ones until at most
// keep remain (or none is idle).
template <class States, class Idle>
void trim_idle(States& states, std::size_t above, std::size_t keep, Idle idle)
{
    if (states.size() <= above)
        return;
    using state = typename States::mapped_type::element_type;
    std::vector<std::pair<std::uint32_t, const state*>> list;
    for (const auto& [k, s] : states)
        if (idle(*s))
            list.emplace_back(k, s.get());
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second->last_use < b.second->last_use; });
    for (const auto& [k, s] : list) {
        if (states.size() <= keep)
            break;
        states.erase(k);
    }
}

// Marks id needed: a job needed for the first time gets its "cube-needed" line in log (unless
// from_log) and joins needed unless it is ready already.
void add_needed_job(job_table& table, std::deque<job_id>& needed, const job_id& id, bool from_log,
                    state_file& log);

// Takes the job's cube buffer on pool, encodes it (cube voxels of 16 bits) and calls done with
// the file on io.
void compress_cube(boost::asio::io_context& io, const boost::asio::any_io_executor& pool,
                   const job_id& id, job_st* job, const std::array<std::uint32_t, 3>& cube,
                   const cube_enc_opts& opts,
                   std::function<void(const job_id&, job_st*, mem_file)> done);

// Uploads the cube of id to target; the answer 200 appends "cube-ready" to log, another
// status ends the run with the answer's body.
void upload_cube(upload_link& link, const std::string& target, const job_id& id, job_st* job,
                 mem_file cube, state_file& log);

// A pending answer: a status other than 200 ends the run with it and the body; every cube
// listed is marked needed, seq follows the accepted lines, and then the neighbours of the
// listed cubes are made, the last one first.
void take_pending(unsigned status, const mem_file& body, const std::array<std::uint32_t, 3>& sizes,
                  const std::array<std::uint32_t, 3>& cube, bool strict, std::uint64_t& seq,
                  const std::function<void(const job_id&)>& add_needed,
                  const std::function<void(const job_id&)>& add_neighbours);

// The table of a resumed log: "cube-ready" jobs made ready (speculative when new), then the
// "cube-needed" ones marked needed without a new line, with their neighbours. Marking the
// ready ones first gives the same table as the file's order.
void apply_state_log(job_table& table, const state_log& log,
                     const std::function<void(const job_id&)>& add_needed,
                     const std::function<void(const job_id&)>& add_neighbours);

} // namespace vorn::convert
