#include "convert/job-steps.hh"

#include "convert/pool-work.hh"
#include "convert/savewebm.hh"
#include "vorn/print.hh"

#include <iostream>
#include <malloc.h>
#include <stdexcept>

namespace vorn::convert {

namespace {

template <class D>
long long count_ms(D d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

void add_needed_job(job_table& table, std::deque<job_id>& needed, const job_id& id, bool from_log,
                    state_file& log)
{
    const need_result r = mark_needed(table, id);
    if (r == need_result::known)
        return;
    if (!from_log)
        log.append("cube-needed " + job_name(id) + "\n");
    if (r == need_result::queue)
        needed.push_back(id);
}

void compress_cube(boost::asio::io_context& io, const boost::asio::any_io_executor& pool,
                   const job_id& id, job_st* job, const std::array<std::uint32_t, 3>& cube,
                   const cube_enc_opts& opts,
                   std::function<void(const job_id&, job_st*, mem_file)> done)
{
    job->t_compress = std::chrono::steady_clock::now();
    run_on(io, pool, [&io, id, job, cube, opts, done = std::move(done)] {
        auto data = std::move(job->data);
        const auto t0 = std::chrono::steady_clock::now();
        mem_file file = savewebm_mem<unsigned short>(data.get(), cube[0], cube[1], cube[2], opts);
        job->encode_ms =
            static_cast<std::uint64_t>(count_ms(std::chrono::steady_clock::now() - t0));
        data.reset();
        // The cube buffer and the encoder's frames, megabytes each, were freed into this
        // thread's malloc arena, which keeps such space resident; it goes back to the system
        // here, once per cube. Under a sanitizer its own allocator holds the heap and glibc's
        // arenas were never set up: the first trims from several threads at once would race
        // in setting them up, and there is nothing of ours to give back.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        ::malloc_trim(0);
#endif
        boost::asio::post(io, [id, job, done, file = std::move(file)]() mutable {
            done(id, job, std::move(file));
        });
    });
}

void upload_cube(upload_link& link, const std::string& target, const job_id& id, job_st* job,
                 mem_file cube, state_file& log)
{
    const std::string name = job_name(id);
    job->t_upload = std::chrono::steady_clock::now();
    job->bytes = cube.size();
    link.put(target, std::move(cube), [&log, name, job](unsigned status, mem_file body) {
        if (status != 200)
            throw std::runtime_error(mem_file_text(body));
        log.append("cube-ready " + name + "\n");
        const auto now = std::chrono::steady_clock::now();
        vorn::print(
            "cube finish: ", name, "\n    stats: load ", count_ms(job->t_compress - job->t_load),
            "ms (", job->stats.load_us.load() / 1000, "ms reading, ", job->stats.tiles.load(),
            " tiles, ", job->stats.cached.load(), " cached), compress ", job->encode_ms.load(),
            "ms, ", job->bytes / 1024, "K, upload ", count_ms(now - job->t_upload), "ms");
    });
}

void take_pending(unsigned status, const mem_file& body, const std::array<std::uint32_t, 3>& sizes,
                  const std::array<std::uint32_t, 3>& cube, bool strict, std::uint64_t& seq,
                  const std::function<void(const job_id&)>& add_needed,
                  const std::function<void(const job_id&)>& add_neighbours)
{
    // The status alone cannot tell a refused login from a broken server: both go with it.
    if (status != 200)
        throw std::runtime_error("pending: " + std::to_string(status) + " " + mem_file_text(body));
    std::vector<job_id> wanted;
    read_pending(body, sizes, cube, strict, std::cerr, [&](std::uint64_t n, const job_id* id) {
        if (id) {
            add_needed(*id);
            wanted.push_back(*id);
        }
        seq = n;
    });
    for (auto it = wanted.rbegin(); it != wanted.rend(); ++it)
        add_neighbours(*it);
}

void apply_state_log(job_table& table, const state_log& log,
                     const std::function<void(const job_id&)>& add_needed,
                     const std::function<void(const job_id&)>& add_neighbours)
{
    for (const auto& id : log.ready) {
        auto& j = table[id];
        if (!j) {
            j = std::make_unique<job_st>();
            j->speculative = true;
        }
        j->st = job_state::ready;
    }
    for (const auto& id : log.needed) {
        add_needed(id);
        add_neighbours(id);
    }
}

} // namespace vorn::convert
