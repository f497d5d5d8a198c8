#include "convert/plugin-scheduler.hh"

#include "convert/pool-work.hh"
#include "convert/savewebm.hh"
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
    for (const auto& id : l.ready) {
        auto& j = table[id];
        if (!j) {
            j = std::make_unique<job_st>();
            j->speculative = true;
        }
        j->st = job_state::ready;
        vorn::print(static_cast<int>(j->st), ": ", job_name(id));
    }
    for (const auto& id : l.needed) {
        add_needed(id, true);
        add_neighbours(id);
    }
}

void plugin_scheduler::add_needed(const job_id& id, bool from_log)
{
    const need_result r = mark_needed(table, id);
    if (r == need_result::known)
        return;
    if (!from_log)
        log->append("cube-needed " + job_name(id) + "\n");
    if (r == need_result::queue)
        needed.push_back(id);
}

void plugin_scheduler::add_neighbours(const job_id& id)
{
    make_neighbours(table, id, geometry.sizes, geometry.cube,
                    [&](const job_id& nb, bool is_near) { (is_near ? near : far).push_front(nb); });
}

std::optional<plugin_scheduler::pick> plugin_scheduler::pick_job(std::deque<job_id>& queue)
{
    const auto [cx, cy, cz] = geometry.cube;
    const std::uint32_t bz = geometry.block[2], D = geometry.sizes[2];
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
            const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{it->z} + cz, D);
            for (std::uint64_t z = it->z / bz * std::uint64_t{bz}; z < end; z += bz) {
                vorn::print("todo: ", z, " ", end, " ", D);
                j.todo.insert(static_cast<std::uint32_t>(z));
            }
            j.st = job_state::loading;
            j.data = std::make_unique<std::uint16_t[]>(std::size_t{cx} * cy * cz);
        }
        for (std::uint32_t zz : j.todo) {
            auto bt = blocks.find(zz);
            if (bt == blocks.end())
                return pick{*it, zz, nullptr, &j};
            if (!bt->second->busy) {
                bt->second->busy = true;
                return pick{*it, zz, bt->second.get(), &j};
            }
        }
        ++it;
    }
    return std::nullopt;
}

plugin_scheduler::block_st* plugin_scheduler::open_block(std::uint32_t zz)
{
    if (blocks.size() > 480) {
        std::vector<block_st*> idle;
        for (auto& [k, b] : blocks)
            if (!b->busy)
                idle.push_back(b.get());
        std::sort(idle.begin(), idle.end(),
                  [](const block_st* a, const block_st* b) { return a->last_use < b->last_use; });
        for (block_st* b : idle) {
            if (blocks.size() <= 360)
                break;
            blocks.erase(b->zz);
        }
    }
    auto [it, inserted] = blocks.emplace(zz, std::make_unique<block_st>());
    // clang-format off
    vorn_assert(inserted);
    // clang-format on
    it->second->zz = zz;
    it->second->busy = true;
    it->second->last_use = clock::now();
    return it->second.get();
}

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
    if (level == 1)
        return;
    const auto now = clock::now();
    if (!last_poll || now - *last_poll > std::chrono::nanoseconds(2'000'999'999)) {
        last_poll = now;
        vorn::print("get pending");
        upload_cubes();
    } else if (!tick_armed) {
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
    if (p.job->t_load == clock::time_point{})
        p.job->t_load = clock::now();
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
        start_compress(id, job);
    }
    schedule();
}

void plugin_scheduler::start_compress(const job_id& id, job_st* job)
{
    job->t_compress = clock::now();
    vorn::print("compress cube [", busy, "]: ", id.x, "/", id.y, "/", id.z);
    ++busy;
    run_on(io, pool, [this, id, job] {
        const auto [cx, cy, cz] = geometry.cube;
        auto data = std::move(job->data);
        const auto t0 = clock::now();
        // Plug-in conversions take the encoder's own settings.
        mem_file cube = savewebm_mem<unsigned short>(data.get(), cx, cy, cz, {});
        job->encode_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count());
        data.reset();
        boost::asio::post(io, [this, id, job, cube = std::move(cube)]() mutable {
            handle_cube_done(id, job, std::move(cube));
        });
    });
}

void plugin_scheduler::handle_cube_done(const job_id& id, job_st* job, mem_file cube)
{
    --busy;
    vorn::print("handle cube [", busy, "]: ", id.x, "/", id.y, "/", id.z);
    const std::string name = job_name(id);
    job->t_upload = clock::now();
    job->bytes = cube.size();
    link->put("/api/data/" + repo + "/" + name, std::move(cube),
              [this, name](unsigned status, mem_file body) {
                  if (status != 200)
                      throw std::runtime_error(mem_file_text(body));
                  log->append("cube-ready " + name + "\n");
                  vorn::print("cube finish: ", name);
              });
    schedule();
}

void plugin_scheduler::upload_cubes()
{
    link->get("/api/pending/" + repo + "/" + std::to_string(pending_seq),
              [this](unsigned status, mem_file body) { handle_pending(status, body); });
}

void plugin_scheduler::handle_pending(unsigned status, const mem_file& body)
{
    if (status != 200)
        throw std::runtime_error("pending: " + std::to_string(status) + " " + mem_file_text(body));
    std::vector<job_id> wanted;
    read_pending(body, geometry.sizes, geometry.cube, true, std::cerr,
                 [&](std::uint64_t seq, const job_id* id) {
                     if (id) {
                         add_needed(*id, false);
                         wanted.push_back(*id);
                     }
                     pending_seq = seq;
                 });
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)
        add_neighbours(*it);
    schedule();
}

} // namespace vorn::convert
