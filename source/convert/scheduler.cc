// The scheduler of a TIFF conversion: needed cubes first, then the overview and the sweeps,
// then the neighbours of needed cubes, all decided on the I/O context each time something ends.
#include "convert/conversion-helper.hh"
#include "convert/job-steps.hh"
#include "convert/pool-work.hh"
#include "convert/prepare-args.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

namespace vorn::convert {

namespace {

using namespace std::chrono_literals;

template <class D>
long long count_ms(D d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

std::string conversion_helper::api_target(const std::string& rest) const
{
    return (server.api_base.empty() ? std::string("/api/") : server.api_base) + rest;
}

void conversion_helper::add_needed(const job_id& id, bool from_log)
{
    add_needed_job(table, needed, id, from_log, *file);
}

void conversion_helper::add_neighbours(const job_id& id)
{
    make_neighbours(table, id, state.sizes, state.cube_size,
                    [&](const job_id& nb, bool) { neighbours.push_front(nb); });
}

std::optional<conversion_helper::pick> conversion_helper::pick_job(std::deque<job_id>& queue)
{
    const auto [cx, cy, cz] = state.cube_size;
    return pick_from(queue, table, open_slices, std::size_t{cx} * cy * cz,
                     [&](const job_id& id, std::set<std::uint32_t>& todo) {
                         const std::uint64_t end =
                             std::min<std::uint64_t>(std::uint64_t{id.z} + cz, state.sizes[2]);
                         for (std::uint64_t z = id.z; z < end; ++z)
                             todo.insert(static_cast<std::uint32_t>(z));
                     });
}

conversion_helper::file_st* conversion_helper::open_slice(std::uint32_t z, bool for_sweep)
{
    trim_idle(open_slices, 960, 720, [](const file_st& f) { return !f.busy && !f.busy_sweep; });
    auto [it, inserted] = open_slices.emplace(z, std::make_unique<file_st>());
    // clang-format off
    vorn_assert(inserted);
    // clang-format on
    file_st& f = *it->second;
    f.zz = z;
    if (for_sweep) {
        f.last_use = {}; // the first to go once idle
        f.busy_sweep = true;
    } else {
        f.last_use = clock::now();
        f.busy = true;
    }
    return &f;
}

void conversion_helper::schedule()
{
    const int level = stop_level->load();
    if (level >= 2)
        return;
    while (busy_pool < jobs && busy_io <= 2) {
        auto p = pick_job(needed);
        if (!p)
            break;
        if (!p->state)
            p->state = open_slice(p->z, false);
        start_load(*p);
    }
    if (level == 1)
        return;

    const auto now = clock::now();
    if (!last_poll || now - *last_poll > std::chrono::nanoseconds(2'000'999'999)) {
        last_poll = now;
        vorn::print("get pending");
        upload_cubes();
    } else if (!last_overview || now > *last_overview + 86400s) {
        last_overview = now;
        if (upload_downsample)
            upload_downsample();
    } else if (now > ds_saved + 129600s) {
        ds_saved = now;
        run_on(io, io_pool, [this] { ds->save_downsample(workdir / "downsample", false); });
        schedule();
        return;
    } else if (!tick_armed) {
        tick_armed = true;
        tick.expires_at(now + 1s);
        tick.async_wait([this](const boost::system::error_code& ec) {
            tick_armed = false;
            if (!ec)
                schedule();
        });
    }

    while (busy_pool < jobs && static_cast<int>(busy_sweeps) < sweep_limit &&
           !slice_queue.empty()) {
        const std::uint32_t z = slice_queue.front();
        slice_queue.pop_front();
        if (!slice_need.count(z))
            continue;
        file_st* f;
        auto it = open_slices.find(z);
        if (it != open_slices.end()) {
            if (it->second->busy_sweep)
                continue;
            it->second->busy_sweep = true;
            f = it->second.get();
        } else {
            f = open_slice(z, true);
        }
        start_sweep(z, f);
    }

    while (busy_pool * 2 < jobs && busy_io <= 2) {
        auto p = pick_job(neighbours);
        if (!p)
            return;
        if (!p->state)
            p->state = open_slice(p->z, false);
        start_load(*p);
    }
}

void conversion_helper::start_load(const pick& p)
{
    ++busy_io;
    // A slice a job waits for is swept (and tiled) next.
    auto need = slice_need.find(p.z);
    if (need != slice_need.end() && need->second >= 100)
        slice_queue.push_front(p.z);
    if (p.job->t_load == clock::time_point{})
        p.job->t_load = clock::now();
    run_on(io, io_pool, [this, p] {
        handle_slice_work(p.id, p.z, *p.state, *p.job);
        boost::asio::post(io, [this, p] { handle_load_done(p.id, p.z, p.job, p.state); });
    });
}

void conversion_helper::handle_load_done(const job_id& id, std::uint32_t z, job_st* job, file_st* f)
{
    --busy_io;
    f->last_use = clock::now();
    // clang-format off
    vorn_assert(f->busy);
    // clang-format on
    f->busy = false;
    if (f->tiled_ready.exchange(false))
        switch_to_tiled(*f);
    // clang-format off
    vorn_assert(job->st == job_state::loading && job->todo.erase(z) == 1);
    // clang-format on
    if (job->todo.empty()) {
        job->st = job_state::ready;
        start_compress(id, job);
    }
    schedule();
}

void conversion_helper::switch_to_tiled(file_st& f)
{
    f.tif.close();
    f.open = false;
    f.reader = {};
    cache->erase_slice(f.zz);
    auto& rec = state.slices[f.zz];
    rec.tiled = std::move(f.tiled_path);
    f.tiled_path.clear();
    if (f.superseded.empty())
        return;
    // An input with several pages goes only once every page of it has its copy on disk.
    bool all = std::all_of(state.slices.begin(), state.slices.end(), [&](const slice_record& s) {
        return s.name != rec.name || !s.tiled.empty();
    });
    if (all) {
        std::error_code ec;
        std::filesystem::remove(f.superseded, ec);
    }
    f.superseded.clear();
}

void conversion_helper::start_compress(const job_id& id, job_st* job)
{
    vorn::print("compress cube [", busy_pool, "]: ", id.x, "/", id.y, "/", id.z);
    ++busy_pool;
    compress_cube(
        io, main_pool, id, job, state.cube_size, enc,
        [this](const job_id& i, job_st* j, mem_file f) { handle_cube_done(i, j, std::move(f)); });
}

void conversion_helper::handle_cube_done(const job_id& id, job_st* job, mem_file cube)
{
    --busy_pool;
    vorn::print("handle cube [", busy_pool, "]: ", id.x, "/", id.y, "/", id.z);
    upload_cube(*link, api_target("data/" + server.repo + "/" + job_name(id)), id, job,
                std::move(cube), *file);
    schedule();
}

void conversion_helper::start_sweep(std::uint32_t z, file_st* f)
{
    vorn::print("handle slice [", busy_sweeps, "/sweep]: ", z);
    ++busy_sweeps;
    ++busy_pool;
    f->sweep_start = clock::now();
    run_on(io, main_pool, [this, z, f] {
        handle_slice_sweep_work(z, *f);
        boost::asio::post(io, [this, z, f] { handle_sweep_done(z, f); });
    });
}

void conversion_helper::handle_sweep_done(std::uint32_t z, file_st* f)
{
    --busy_sweeps;
    --busy_pool;
    f->sweep_end = clock::now();
    vorn::print("handle slice [", busy_sweeps, "/sweep]: ", z, " ",
                count_ms(f->sweep_end - f->sweep_start), "ms");
    if (!f->tiled_path.empty()) {
        if (f->busy)
            f->tiled_ready = true;
        else
            switch_to_tiled(*f);
    }
    // clang-format off
    vorn_assert(f->busy_sweep);
    // clang-format on
    f->busy_sweep = false;
    slice_need.erase(z);
    schedule();
}

void conversion_helper::upload_cubes()
{
    link->get(api_target("pending/" + server.repo + "/" + std::to_string(pending_seq)),
              [this](unsigned status, mem_file body) { handle_pending(status, body); });
}

void conversion_helper::handle_pending(unsigned status, const mem_file& body)
{
    take_pending(
        status, body, state.sizes, state.cube_size, false, pending_seq,
        [this](const job_id& id) { add_needed(id, false); },
        [this](const job_id& id) { add_neighbours(id); });
    schedule();
}

} // namespace vorn::convert
