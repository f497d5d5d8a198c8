// The cube builder's load thread: from pending requests to jobs, steps, results and
// notifications.
#include "cube-load-jobs.hh"
#include "vorn/print.hh"

#include <deque>

namespace vorn {

namespace {

using job_queue = std::deque<std::unique_ptr<LoadData>>;

// A job with no cubes has zero states and a done count of zero, so it is complete at once.
bool complete(CubeDataRegistry& reg, const LoadData& job)
{
    std::lock_guard lk(reg.M);
    return job.data->done == job.data->states.size();
}

std::uint64_t done_of(CubeDataRegistry& reg, const LoadData& job)
{
    std::lock_guard lk(reg.M);
    return job.data->done;
}

// Integer division rounds down: 1 of 3 gives 333, and 1000 is reached only when the numerator is
// no longer below the denominator.
int per_mille(std::int64_t numerator, std::int64_t denominator)
{
    // No cubes requested (all cancelled, or regions of no cubes): nothing is outstanding.
    if (denominator <= 0)
        return 1001;
    return static_cast<int>(numerator * 1000 / denominator);
}

// The front job's region is complete (req_mutex held through lk).
void finish_front(cube_builder_PRIV* priv, job_queue& jobs, std::unique_lock<std::mutex>& lk)
{
    CubeDataRegistry& reg = *priv->registry;
    LoadData& job = *jobs.front();
    CubeData& data = *job.data;
    vorn::cube finished;
    std::uint64_t failed;
    {
        // reg.M nests inside req_mutex here. Code that holds reg.M must not then wait for
        // req_mutex, which is why the wait in load_loop looks at atomics instead of the request
        // map.
        std::lock_guard m(reg.M);
        // Jobs can share one CubeData. The first to finish moves the cube into data.finished; a
        // later one finds data.cube empty and takes the finished cube again.
        if (data.cube) {
            data.finished = std::move(data.cube);
            data.cube.reset();
        }
        finished = data.finished;
        failed = data.failed;
    }
    std::int64_t rc = 0;
    bool matched = false;
    for (auto it = priv->requests.begin(); it != priv->requests.end();) {
        const LoadRequest& w = it->second;
        // Starts at 1 because the front job is counted through finished_cubes below; adding its
        // done count as well would count it twice.
        for (std::size_t j = 1; j < jobs.size(); ++j)
            if (w.matches(*jobs[j]))
                rc += static_cast<std::int64_t>(done_of(reg, *jobs[j]));
        if (w.matches(job)) {
            // Every request that matches the job adds its own cube count, yet one result is pushed
            // for them together.
            priv->finished_cubes += static_cast<std::int64_t>(w.cube_count());
            matched = true;
            it = priv->requests.erase(it);
        } else {
            ++it;
        }
    }
    if (matched) {
        cube_builder::Result res;
        if (failed == 0)
            res.cube = finished;
        res.chan = static_cast<std::uint32_t>(job.chan);
        res.offset = job.offset;
        res.location = data.location;
        {
            std::lock_guard r(priv->res_mutex);
            priv->results_in.push_back(std::move(res));
            priv->has_results.store(1, std::memory_order_release);
        }
        // With 300 cubes requested, 100 just finished and 50 done in the second job, this reports
        // 150 of 300. Both numbers are copied now because the counters may change once the lock is
        // released.
        std::int64_t numerator = rc + priv->finished_cubes;
        std::int64_t denominator = priv->requested;
        lk.unlock();
        std::error_code ec;
        if (failed != 0)
            ec = std::make_error_code(std::io_errc::stream);
        priv->notify_finish(ec, numerator, denominator);
        lk.lock();
        // While requests remain, both counters keep growing so that progress does not fall back
        // between regions. The finished share is taken off only when the map is empty.
        if (priv->requests.empty()) {
            priv->requested -= priv->finished_cubes;
            priv->finished_cubes = 0;
        }
        jobs.pop_front();
    } else {
        jobs.pop_front();
        priv->post_progress(per_mille(rc + priv->finished_cubes, priv->requested));
    }
}

// Unlike finish_front, this counts the front job's done cubes too, since no request has been
// credited for them yet. Done counts of 30 and 20 with 50 finished of 200 requested give 500.
void report_progress(cube_builder_PRIV* priv, job_queue& jobs)
{
    CubeDataRegistry& reg = *priv->registry;
    std::int64_t rc = 0;
    for (const auto& [key, w] : priv->requests)
        for (const auto& j : jobs)
            if (w.matches(*j))
                rc += static_cast<std::int64_t>(done_of(reg, *j));
    priv->post_progress(per_mille(rc + priv->finished_cubes, priv->requested));
}

void load_loop(cube_builder_PRIV* priv)
{
    CubeDataRegistry& reg = *priv->registry;
    job_queue jobs;
    std::unique_lock lk(priv->req_mutex);
    while (!priv->stop) {
        std::vector<LoadRequest> wanted;
        for (const auto& [key, r] : priv->requests) {
            bool dup = false;
            for (const auto& w : wanted)
                dup = dup || w.matches(r);
            if (!dup)
                wanted.push_back(r);
        }
        // Read before the lock is released, so that a later change of req_gen ends the wait on
        // reg.CV below.
        std::uint64_t gen = priv->req_gen.load();
        lk.unlock();

        // A job that still has a request stays and takes that request off the list; what remains
        // in wanted has no job yet. A job without a request is dropped here.
        for (auto it = jobs.begin(); it != jobs.end();) {
            auto w = std::find_if(wanted.begin(), wanted.end(),
                                  [&](const LoadRequest& r) { return r.matches(**it); });
            if (w != wanted.end()) {
                wanted.erase(w);
                ++it;
            } else {
                it = jobs.erase(it);
            }
        }
        for (const auto& r : wanted) {
            if (jobs.size() >= 2)
                break;
            jobs.push_back(r.big ? setup_job_big(priv, r) : setup_job_small(priv, r));
        }

        if (jobs.empty()) {
            lk.lock();
            // The predicate is tested before sleeping, so a request added while the lock was
            // released is not missed.
            priv->req_cv.wait(lk, [priv] { return priv->stop || !priv->requests.empty(); });
            continue;
        }

        LoadData& front = *jobs.front();
        bool progress = front.dl ? run_job(priv, front) : false;
        if (!front.dl && !complete(reg, front)) {
            // Its parts are being loaded by other builders' jobs: wait for them (or for new
            // requests, or the end) instead of spinning.
            std::unique_lock m(reg.M);
            reg.CV.wait(m, [&] {
                return front.data->done == front.data->states.size() || priv->stopping.load() ||
                       priv->req_gen.load() != gen;
            });
        }
        lk.lock();
        if (complete(reg, front))
            finish_front(priv, jobs, lk);
        else if (progress)
            report_progress(priv, jobs);
    }
}

} // namespace

// Catching here keeps the exception from leaving the thread's main function. The loop is not
// restarted, and unwinding has already released req_mutex and the jobs.
void load_thread_main(cube_builder_PRIV* priv)
{
    print("Load thread started");
    try {
        load_loop(priv);
    } catch (const std::exception& e) {
        print("Load thread error, ", e.what());
    }
    print("Load thread finished");
}

} // namespace vorn
