// The start state of a client model: the cache file of the repository when it is usable, else
// the server's snapshot (GET.MODEL), loaded into the empty model's pending layer on a thread
// pool while the calling fiber waits. Both Qt clients start their models this way.
#pragma once

#include "vorn/assert.hh"
#include "vorn/connection.hh"
#include "vorn/edge-model.hh"
#include "vorn/fiber.hh"
#include "vorn/future.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/print.hh"
#include "vorn/streambuf.hh"
#include "vorn/trace-api.hh"

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <ios>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vorn {

// Loads the start state into the empty model m and returns its commit number. A cache file at
// path that does not load, or that claims more commits than limit (the repository's count), is
// removed and the snapshot downloaded instead; a downloaded snapshot above cache_threshold bytes
// becomes the cache file. 0: nothing loaded (the server has no snapshot, or one of no commits),
// so every commit is to be loaded. nullopt: the downloaded snapshot does not load (the pending
// layer is then empty again). A failed request throws out of the fiber.
inline std::optional<std::uint64_t> load_start_state(fiber_ctx& ctx, boost::asio::thread_pool& pool,
                                                     trace_api& api, client_end& c, edge_model& m,
                                                     const std::filesystem::path& path,
                                                     std::uint64_t limit)
{
    using clock = std::chrono::steady_clock;
    const auto us = [](clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    const auto ex = pool.get_executor();
    const auto t0 = clock::now();
    const auto t1 = clock::now();
    std::uint64_t n = 0;
    if (std::shared_ptr<Streambuf> fb = open_state_cache(path)) {
        print("state_cache using cached state... ", path);
        try {
            n = ctx.await(post_job<std::uint64_t>(ex, [ex, &m, fb] {
                vorn_assert(ex.running_in_this_thread());
                return load_snapshot(m, *fb, nullptr);
            }));
        } catch (const std::runtime_error& e) {
            print("state_cache unusable: ", e.what());
            n = 0;
        }
        if (n == 0 || n > limit || n > 0xffff'ffffULL) {
            // What a cache of too many commits loaded is dropped with it.
            if (n != 0)
                ctx.await(post_job<int>(ex, [&m] {
                    edge_model::updater drop(m);
                    return 0;
                }));
            discard_state_cache(path);
            n = 0;
        }
    }
    const auto t2 = clock::now();
    if (n == 0) {
        auto reply = ctx.await(api.get_model(c));
        if (!reply.file)
            return 0;
        print("state_cache using downloaded state...");
        // A large snapshot's cache file is written and synced on a job of its own while the
        // snapshot loads; it is put in place only when the record loaded and took more than
        // cache_threshold bytes, as load_snapshot keeps one.
        auto staged = std::make_shared<std::unique_ptr<staged_state_cache>>();
        std::optional<future<int>> staging;
        if (reply.file.size() > cache_threshold)
            staging = post_job<int>(ex, [path, staged, file = reply.file] {
                print("state_cache saving cache.............");
                try {
                    *staged =
                        std::make_unique<staged_state_cache>(path, *make_streambuf(mem_file(file)));
                } catch (const std::exception& e) {
                    print("state_cache not saved: ", e.what());
                }
                return 0;
            });
        std::shared_ptr<Streambuf> sb = make_streambuf(std::move(reply.file));
        std::uint64_t took = 0;
        std::exception_ptr error;
        try {
            n = ctx.await(post_job<std::uint64_t>(ex, [ex, &m, sb, &took] {
                vorn_assert(ex.running_in_this_thread());
                const std::uint64_t loaded = load_snapshot(m, *sb, nullptr);
                const auto pos = sb->pubseekoff(0, std::ios::cur, std::ios::in);
                took = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
                return loaded;
            }));
        } catch (...) {
            error = std::current_exception();
        }
        if (staging) {
            ctx.await(std::move(*staging));
            if (*staged && !error && n != 0 && took > cache_threshold) {
                try {
                    (*staged)->keep();
                } catch (const std::exception& e) {
                    print("state_cache not saved: ", e.what());
                }
            }
            staged->reset(); // an unkept file is removed
        }
        if (error)
            std::rethrow_exception(error);
        // A snapshot of no commits loads nothing: as if there were none. load_snapshot answers
        // 0 for both; a snapshot that did not load leaves nothing pending either.
        if (n == 0) {
            const bool empty = ctx.await(post_job<bool>(ex, [&m] {
                edge_model::reader r(m);
                return !m.has_pending();
            }));
            if (!empty)
                return std::nullopt;
            return 0;
        }
        if (n > 0xffff'ffffULL)
            return std::nullopt;
    }
    const auto t3 = clock::now();
    print("load model_state timming: 0:", us(t1 - t0), "us 1:", us(t2 - t1), "us 2:", us(t3 - t2),
          "us");
    return n;
}

} // namespace vorn
