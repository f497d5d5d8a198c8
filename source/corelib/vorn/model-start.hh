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
#include <boost/context/continuation.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vorn {

namespace model_start_PRIV {

// A downloaded snapshot's cache file: written and synced by a pool job of its own, and put in
// place only when the load says so. Whichever of the two ends last keeps or removes the file, so
// that the start goes on as soon as the snapshot has loaded and not when the disk is done.
// writing(false) tells the caller that the file is settled; it is told once, also when the job is
// dropped unrun or the load never reports.
class staged_download {
public:
    explicit staged_download(std::function<void(bool)> writing) : _writing(std::move(writing)) {}
    staged_download(const staged_download&) = delete;
    staged_download& operator=(const staged_download&) = delete;
    ~staged_download()
    {
        _file.reset();
        if (!_settled && _writing)
            _writing(false);
    }

    // From the job: the staged file, or null when it could not be written.
    void written(std::unique_ptr<staged_state_cache> f)
    {
        std::unique_lock lock(_mutex);
        _file = std::move(f);
        _written = true;
        settle(lock);
    }
    // From the start: whether the snapshot loaded so that its bytes are to be kept.
    void loaded(bool keep)
    {
        std::unique_lock lock(_mutex);
        _keep = keep;
        settle(lock);
    }

private:
    void settle(std::unique_lock<std::mutex>& lock)
    {
        if (!_written || !_keep || _settled)
            return;
        _settled = true;
        if (*_keep && _file) {
            try {
                _file->keep();
            } catch (const std::exception& e) {
                print("state_cache not saved: ", e.what());
            }
        }
        _file.reset(); // an unkept file is removed
        lock.unlock();
        if (_writing)
            _writing(false);
    }

    std::mutex _mutex;
    std::unique_ptr<staged_state_cache> _file;
    bool _written = false;
    std::optional<bool> _keep;
    bool _settled = false;
    std::function<void(bool)> _writing;
};

} // namespace model_start_PRIV

// Loads the start state into the empty model m and returns its commit number. A cache file at
// path that does not load, or that claims more commits than limit (the repository's count), is
// removed and the snapshot downloaded instead; a downloaded snapshot above cache_threshold bytes
// becomes the cache file. 0: nothing loaded (the server has no snapshot, or one of no commits),
// so every commit is to be loaded. nullopt: the downloaded snapshot does not load (the pending
// layer is then empty again). A failed request throws out of the fiber.
// A downloaded snapshot's cache file may still be written after the function has returned:
// writing(true) is called before that write starts and writing(false) once the file is in place
// or removed (on a pool thread, or on the calling one); the function object is kept until then.
inline std::optional<std::uint64_t> load_start_state(fiber_ctx& ctx, boost::asio::thread_pool& pool,
                                                     trace_api& api, client_end& c, edge_model& m,
                                                     const std::filesystem::path& path,
                                                     std::uint64_t limit,
                                                     std::function<void(bool)> writing = {})
{
    using clock = std::chrono::steady_clock;
    const auto us = [](clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    const auto ex = pool.get_executor();
    // The timing line's entries: the start, opening the cache file or starting the download,
    // and loading the state; a cache that is given up counts towards both.
    const auto t0 = clock::now();
    auto mark = clock::now();
    const auto start = mark - t0;
    clock::duration opening{}, decoding{};
    const auto lap = [&mark](clock::duration& into) {
        const auto now = clock::now();
        into += now - mark;
        mark = now;
    };
    std::uint64_t n = 0;
    std::shared_ptr<Streambuf> fb = open_state_cache(path);
    lap(opening);
    if (fb) {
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
        fb.reset();
        lap(decoding);
    }
    if (n == 0) {
        auto reply = ctx.await(api.get_model_stream(c));
        lap(opening);
        if (!reply.body)
            return 0;
        print("state_cache using downloaded state...");
        // The snapshot is decoded on a pool job while its body arrives: the job reads through a
        // stream buffer that waits for the bytes still to come, the fiber for the whole body,
        // which is always read to its end so that the connection can go on.
        future<mem_file> whole = std::move(reply.body->whole);
        std::shared_ptr<Streambuf> sb = std::move(reply.body->reader);
        reply.body.reset();
        // The job's result: the commit number and the bytes the record took. It carries both
        // rather than writing to this frame, which an exception could leave while it runs.
        struct loaded_state {
            std::uint64_t n = 0;
            std::uint64_t took = 0;
        };
        future<loaded_state> loading = post_job<loaded_state>(ex, [ex, &m, sb] {
            vorn_assert(ex.running_in_this_thread());
            loaded_state r;
            r.n = load_snapshot(m, *sb, nullptr);
            const auto pos = sb->pubseekoff(0, std::ios::cur, std::ios::in);
            r.took = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
            return r;
        });
        sb.reset();
        mem_file file;
        std::exception_ptr broken; // the body's own failure
        try {
            file = ctx.await(std::move(whole));
        } catch (const boost::context::detail::forced_unwind&) {
            throw; // the fiber is being unwound: it must not wait again
        } catch (...) {
            broken = std::current_exception();
        }
        std::uint64_t took = 0;
        std::exception_ptr error;
        try {
            const loaded_state r = ctx.await(std::move(loading));
            n = r.n;
            took = r.took;
        } catch (const boost::context::detail::forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (broken) {
            // The body broke off: the request failed. A record that had loaded all the same is
            // dropped again (a failed load has left nothing pending).
            if (!error && n != 0)
                ctx.await(post_job<int>(ex, [&m] {
                    edge_model::updater drop(m);
                    return 0;
                }));
            error = broken;
            n = 0;
        }
        // A snapshot whose record loaded and took more than cache_threshold bytes becomes the
        // cache file, as load_snapshot keeps one: written and synced on a job of its own once the
        // load is done, so that copying it does not take memory bandwidth and a processor from
        // the decoding, while the start goes on.
        if (!error && n != 0 && took > cache_threshold) {
            if (writing)
                writing(true);
            auto staged = std::make_shared<model_start_PRIV::staged_download>(std::move(writing));
            boost::asio::post(ex, [path, staged, file] {
                print("state_cache saving cache.............");
                std::unique_ptr<staged_state_cache> f;
                try {
                    f = std::make_unique<staged_state_cache>(path, *make_streambuf(mem_file(file)));
                } catch (const std::exception& e) {
                    print("state_cache not saved: ", e.what());
                }
                staged->written(std::move(f));
            });
            staged->loaded(true);
        }
        file = mem_file();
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
    lap(decoding);
    print("load model_state timming: 0:", us(start), "us 1:", us(opening), "us 2:", us(decoding),
          "us");
    return n;
}

} // namespace vorn
