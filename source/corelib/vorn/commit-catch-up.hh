// The commit catch-up of a client model: the commits below a count that the history lacks, in
// one GET.COMMITS reply, loaded into the pending layer by pool jobs that each take the commits
// up to the next publication mark (a share of the reply that depends on its size), while
// another job decodes the reply ahead of them. Both Qt clients load commits this way.
#pragma once

#include "vorn/assert.hh"
#include "vorn/commit-batch.hh"
#include "vorn/commit-history.hh"
#include "vorn/commit-prefetch.hh"
#include "vorn/connection.hh"
#include "vorn/edge-model.hh"
#include "vorn/fiber.hh"
#include "vorn/future.hh"
#include "vorn/print.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"
#include "vorn/trace-api.hh"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorn {

// The publication marks of one reply: every 100 % of a reply of at most 0xFFFFF bytes, every
// 25 % of one below 0xA00000 bytes, every 5 % of a larger one; so a reply read to its end is
// published 1, 4 or 20 times.
class catch_up_marks {
public:
    explicit catch_up_marks(std::uint64_t size)
        : _size(size), _step(size <= 0xFFFFF   ? 100
                             : size < 0xA00000 ? 25
                                               : 5)
    {
    }
    // Whether reading up to pos crossed the next mark (and moves past every mark crossed).
    bool passed(std::uint64_t pos)
    {
        const double x =
            _size ? static_cast<double>(pos) * 100.0 / static_cast<double>(_size) : 100;
        if (x < _mark + _step)
            return false;
        while (_mark + _step <= x)
            _mark += _step;
        return true;
    }
    double step() const noexcept { return _step; }
    // The share of the reply, in percent, at which the next mark lies.
    double next() const noexcept { return _mark + _step; }

private:
    std::uint64_t _size;
    double _step;
    double _mark = 0;
};

// The most commits one pool job of the catch-up loads before the fiber hears of it again.
inline constexpr std::uint32_t catch_up_batch = 1u << 15;

// Loads the commits below upto that h lacks into m's pending layer, advancing h by each one
// applied; at each mark crossed on_mark() runs in the fiber (false ends the load with false).
// False also when the server skipped a commit or one did not apply; the commits before it stay
// loaded and counted in h. bytes receives the reply's size after a load to the end. A failed
// request, or an unreadable reply, throws out of the fiber.
template <class OnMark>
bool load_missing_commits(fiber_ctx& ctx, boost::asio::thread_pool& pool, trace_api& api,
                          client_end& c, edge_model& m, commit_history& h, std::uint64_t upto,
                          std::uint64_t& bytes, OnMark&& on_mark)
{
    using clock = std::chrono::steady_clock;
    const auto us = [](clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    bytes = 0;
    if (h._base >= upto)
        return true;
    const auto ex = pool.get_executor();
    clock::duration times[4]{};
    auto t = clock::now();
    // Written here rather than in a pool job: handing h over to one copied it here first, a
    // pass of the same length, and the round trip cost more than the record of a history that
    // holds a few gaps.
    mem_file hist = save_to_mem_file(h);
    times[0] = clock::now() - t;
    t = clock::now();
    auto reply = ctx.await(api.get_commits(c, std::move(hist), upto));
    times[1] = clock::now() - t;
    t = clock::now();

    const std::uint64_t size = reply.file.size();
    // A job decodes the reply ahead of the replay, also while the model is published.
    auto src = std::make_shared<commit_prefetch>(
        make_streambuf(std::move(reply.file)),
        [ex](std::function<void()> job) { boost::asio::post(ex, std::move(job)); });
    struct stop_at_end {
        commit_prefetch& src;
        ~stop_at_end() { src.stop(); }
    } stop{*src};
    src->start();
    catch_up_marks marks(size);
    while (h._base < upto) {
        // One job loads the commits up to the next mark under one loader; the history travels
        // with it and comes back advanced past each commit it loaded, also when one failed.
        struct batch {
            commit_history hist;
            commit_batch_result r;
        };
        auto b = std::make_shared<batch>(batch{h, {}});
        const commit_batch_limits limits{upto, size, marks.next(), catch_up_batch};
        ctx.await(post_job<int>(ex, [ex, &m, src, b, limits] {
            vorn_assert(ex.running_in_this_thread());
            b->r = load_commit_batch(m, *src, b->hist, limits);
            return 0;
        }));
        const auto t_loaded = clock::now();
        times[2] += t_loaded - t;
        h = std::move(b->hist);
        if (b->r.error)
            std::rethrow_exception(b->r.error);
        if (b->r.refused)
            return false;
        if (marks.passed(b->r.end) && !on_mark())
            return false;
        t = clock::now();
        times[3] += t - t_loaded;
    }
    bytes = size;
    print("load commits timming: 0:", us(times[0]), "us 1:", us(times[1]), "us 2:", us(times[2]),
          "us 3:", us(times[3]), "us");
    return true;
}

} // namespace vorn
