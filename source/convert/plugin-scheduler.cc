/*
 * Turns wanted cubes into loads, compressions and uploads. schedule() picks a cube together with
 * one z origin of plug-in blocks, and the pool reads those blocks into the cube's buffer. When a
 * cube's last origin has arrived it is compressed, then uploaded, and each completion calls
 * schedule() again. The tables, queues and the busy counter are touched on io's thread, to which
 * pool work posts its results, so they need no lock.
 */
#include "convert/plugin-scheduler.hh"

#include "convert/job-steps.hh"
#include "convert/pool-work.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace vorn::convert {

namespace {

using namespace std::chrono_literals;

} // namespace

// stop_level points at the object's own zero until the conversion sets another, so schedule() can
// read it unconditionally.
plugin_scheduler::plugin_scheduler(boost::asio::io_context& i, boost::asio::any_io_executor p,
                                   unsigned j)
    : stop_level(&_no_stop), jobs(j), io(i), pool(std::move(p)), tick(i)
{
}

plugin_scheduler::~plugin_scheduler()
{
    tick.cancel();
}

void plugin_scheduler::apply_log(const state_log& l)
{
    apply_state_log(
        table, l, [this](const job_id& id) { add_needed(id, true); },
        [this](const job_id& id) { add_neighbours(id); });
}

void plugin_scheduler::add_needed(const job_id& id, bool from_log)
{
    add_needed_job(table, needed, id, from_log, *log);
}

void plugin_scheduler::add_neighbours(const job_id& id)
{
    // push_front places the neighbours of the latest cube ahead of older ones in each queue.
    make_neighbours(table, id, geometry.sizes, geometry.cube,
                    [&](const job_id& nb, bool is_near) { (is_near ? near : far).push_front(nb); });
}

std::optional<plugin_scheduler::pick> plugin_scheduler::pick_job(std::deque<job_id>& queue)
{
    const auto [cx, cy, cz] = geometry.cube;
    const std::uint32_t bz = geometry.block[2], D = geometry.sizes[2];
    auto p = pick_from(queue, table, blocks, std::size_t{cx} * cy * cz,
                       [&](const job_id& id, std::set<std::uint32_t>& todo) {
                           const std::uint64_t end =
                               std::min<std::uint64_t>(std::uint64_t{id.z} + cz, D);
                           // Starts at the block origin at or below the cube and ends at the
                           // cube's end, cut to the volume. With block depth 32, a cube at z 48 of
                           // depth 32 and 70 slices, end is 70 and the origins are 32 and 64. The
                           // sums are 64-bit so that z plus the depth cannot wrap.
                           for (std::uint64_t z = id.z / bz * std::uint64_t{bz}; z < end; z += bz) {
                               vorn::print("todo: ", z, " ", end, " ", D);
                               todo.insert(static_cast<std::uint32_t>(z));
                           }
                       });
    if (!p)
        return std::nullopt;
    return pick{p->id, p->z, p->state, p->job};
}

plugin_scheduler::block_st* plugin_scheduler::open_block(std::uint32_t zz)
{
    // Trimming comes before the insertion, so the new entry is not among the candidates. The
    // predicate spares origins with a running load, whose block_st is held by pointer until the
    // load is done.
    trim_idle(blocks, 480, 360, [](const block_st& b) { return !b.busy; });
    auto [it, inserted] = blocks.emplace(zz, std::make_unique<block_st>());
    // clang-format off
    vorn_assert(inserted);
    // clang-format on
    it->second->zz = zz;
    it->second->busy = true;
    it->second->last_use = clock::now();
    return it->second.get();
}

// Has to run on io's thread. Needed cubes may fill every slot; near and far ones start while less
// than half the slots are taken, so with 8 jobs they stop at 4 and leave room for new requests.
void plugin_scheduler::schedule()
{
    const int level = stop_level->load();
    if (level >= 2)
        return;
    auto start = [&](std::optional<pick> p, int queue) {
        if (!p->block)
            p->block = open_block(p->zz);
        p->queue = queue;
        start_load(*p);
    };
    while (busy < jobs) {
        auto p = pick_job(needed);
        if (!p)
            break;
        start(p, 0);
    }
    // At level 1 neither a poll nor a timer is started, so io can run out of work and end the run
    // once the needed cubes are done.
    if (level == 1)
        return;
    const auto now = clock::now();
    // Polls at once the first time, then at intervals of a little over two seconds. The reply
    // calls schedule() again, which arms the timer.
    if (!last_poll || now - *last_poll > std::chrono::nanoseconds(2'000'999'999)) {
        last_poll = now;
        vorn::print("get pending");
        upload_cubes();
    } else if (!tick_armed) {
        // One wait at a time: setting a new expiry would cancel the pending one, and frequent
        // calls could push the next poll back again and again.
        tick_armed = true;
        tick.expires_at(now + 1s);
        tick.async_wait([this](const boost::system::error_code& ec) {
            tick_armed = false;
            if (!ec)
                schedule();
        });
    }
    while (busy * 2 < jobs) {
        if (auto p = pick_job(near))
            start(p, 1);
        else if (auto q = pick_job(far))
            start(q, 2);
        else
            return;
    }
}

void plugin_scheduler::start_load(const pick& p)
{
    static const char* const names[] = {"que0", "que1", "que2"};
    vorn::print("load block [", busy, "/", names[p.queue], "]: ", p.id.x, "/", p.id.y, "/", p.id.z,
                " ", p.zz);
    ++busy;
    // A cube may take several loads; the first one sets the time.
    if (p.job->t_load == clock::time_point{})
        p.job->t_load = clock::now();
    // p is captured by value, as the reference is to a local of schedule().
    run_on(io, pool, [this, p] {
        handle_block_work(*source, *cache, geometry, p.id, p.zz, p.job->data.get(), p.job->stats);
        boost::asio::post(io, [this, p] { handle_load_done(p.id, p.zz, p.job, p.block); });
    });
}

void plugin_scheduler::handle_load_done(const job_id& id, std::uint32_t zz, job_st* job,
                                        block_st* block)
{
    --busy;
    block->last_use = clock::now();
    // clang-format off
    vorn_assert(block->busy);
    // clang-format on
    block->busy = false;
    // clang-format off
    vorn_assert(job->st == job_state::loading && job->todo.erase(zz) == 1);
    // clang-format on
    if (job->todo.empty()) {
        job->st = job_state::ready;
        // Runs before schedule(), so the compression takes the slot this load has just freed and
        // busy stays within jobs.
        start_compress(id, job);
    }
    schedule();
}

void plugin_scheduler::start_compress(const job_id& id, job_st* job)
{
    vorn::print("compress cube [", busy, "]: ", id.x, "/", id.y, "/", id.z);
    ++busy;
    // Plug-in conversions take the encoder's own settings.
    compress_cube(
        io, pool, id, job, geometry.cube, {},
        [this](const job_id& i, job_st* j, mem_file f) { handle_cube_done(i, j, std::move(f)); });
}

void plugin_scheduler::handle_cube_done(const job_id& id, job_st* job, mem_file cube)
{
    // The slot is released before the upload, which does not count as pool work.
    --busy;
    vorn::print("handle cube [", busy, "]: ", id.x, "/", id.y, "/", id.z);
    upload_cube(*link, "/api/data/" + repo + "/" + job_name(id), id, job, std::move(cube), *log);
    schedule();
}

void plugin_scheduler::upload_cubes()
{
    link->get("/api/pending/" + repo + "/" + std::to_string(pending_seq),
              [this](unsigned status, mem_file body) { handle_pending(status, body); });
}

void plugin_scheduler::handle_pending(unsigned status, const mem_file& body)
{
    take_pending(
        status, body, geometry.sizes, geometry.cube, true, pending_seq,
        [this](const job_id& id) { add_needed(id, false); },
        [this](const job_id& id) { add_neighbours(id); });
    schedule();
}

} // namespace vorn::convert
