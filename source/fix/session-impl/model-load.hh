// Model loading, commit catch-up and publication of the editing session: the snapshot from the
// cache file or the server, the commits the history lacks, and the publication of the pending
// layer on the GUI thread, which also decides when the cache file is rewritten.
#pragma once

#include "fix/session-impl/commit-batch.hh"
#include "fix/session-impl/model-cache-jobs.hh"
#include "fix/session-impl/session-impl.hh"
#include "vorn/commit-info.hh"
#include "vorn/model-cache.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"

#include <chrono>
#include <fstream>
#include <ios>
#include <memory>
#include <stdexcept>

namespace vorn::fix {

namespace model_load_PRIV {
// The most commits one job of the catch-up loads before the fiber hears of it again.
inline constexpr std::uint32_t commits_per_job = 4096;

inline long long micros(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}
} // namespace model_load_PRIV

template <class A, class F>
bool SessionImpl<A, F>::load_model(fiber_ctx& ctx, client_end c)
{
    using clock = std::chrono::steady_clock;
    using model_load_PRIV::micros;
    vorn_assert(prelock() == -1);
    const auto t0 = clock::now();
    const auto t1 = clock::now();
    const auto path = model_cache_path(_args->host, _args->port, _args->repo);
    std::uint64_t n = 0;

    if (std::shared_ptr<std::filebuf> fb = open_state_cache(path)) {
        print("state_cache using cached state... ", path);
        const std::uint64_t limit = _num_commits;
        // A file that does not decode, does not load, or claims more commits than the server
        // holds is of no use: it is deleted and the snapshot downloaded instead.
        try {
            n = ctx.await(post_pool<std::uint64_t>([this, fb] {
                vorn_assert(Application::thread_pool().get_executor().running_in_this_thread());
                return load_snapshot(_model, *fb, nullptr);
            }));
        } catch (const std::runtime_error& e) {
            print("state_cache unusable: ", e.what());
            n = 0;
        }
        if (n == 0 || n > limit || n > 0xffff'ffffULL) {
            if (n != 0)
                ctx.await(post_pool<int>([this] {
                    edge_model::updater drop(_model);
                    return 0;
                }));
            discard_state_cache(path);
            n = 0;
        }
    }
    const auto t2 = clock::now();
    if (n == 0) {
        auto reply = ctx.await(_api.get_model(c));
        if (!reply.file)
            return true;
        print("state_cache using downloaded state...");
        std::shared_ptr<Streambuf> sb = make_streambuf(std::move(reply.file));
        n = ctx.await(post_pool<std::uint64_t>([this, sb, path] {
            vorn_assert(Application::thread_pool().get_executor().running_in_this_thread());
            return load_snapshot(_model, *sb, &path);
        }));
        // A snapshot of no commits (the server's of an empty project) loads nothing: as if
        // there were none. load_snapshot answers 0 for both.
        if (n == 0) {
            bool empty = ctx.await(post_pool<bool>([this] {
                edge_model::reader r(_model);
                return !_model.has_pending();
            }));
            return empty;
        }
        if (n > 0xffff'ffffULL)
            return false;
    }
    const auto t3 = clock::now();
    _hist.advance_base(static_cast<std::uint32_t>(n));
    print("load model_state timming: 0:", micros(t1 - t0), "us 1:", micros(t2 - t1),
          "us 2:", micros(t3 - t2), "us");
    return true;
}

template <class A, class F>
bool SessionImpl<A, F>::load_commits(fiber_ctx& ctx, client_end c, std::uint64_t upto)
{
    using clock = std::chrono::steady_clock;
    using model_load_PRIV::commits_per_job;
    using model_load_PRIV::micros;
    vorn_assert(prelock() == -1);
    if (_hist._base >= upto)
        return true;
    clock::duration times[4]{};
    auto t = clock::now();
    mem_file hist = ctx.await(post_pool<mem_file>([h = _hist] { return save_to_mem_file(h); }));
    times[0] = clock::now() - t;
    t = clock::now();
    auto reply = ctx.await(_api.get_commits(c, std::move(hist), upto));
    times[1] = clock::now() - t;
    t = clock::now();

    const std::uint64_t size = reply.file.size();
    std::shared_ptr<Streambuf> sb = make_streambuf(std::move(reply.file));
    const double step = size < 0x100000 ? 100 : size < 0xA00000 ? 25 : 5;
    double reached = 0;
    while (_hist._base < upto) {
        // One job loads the commits up to the next publication (at most commits_per_job of
        // them) under one loader; the history travels with it and comes back advanced past
        // each commit it loaded, also when one of them failed.
        struct batch {
            commit_history hist;
            commit_batch_result r;
        };
        auto b = std::make_shared<batch>(batch{_hist, {}});
        const commit_batch_limits limits{upto, size, reached + step, commits_per_job};
        ctx.await(post_pool<int>([this, sb, b, limits] {
            vorn_assert(Application::thread_pool().get_executor().running_in_this_thread());
            b->r = load_commit_batch(_model, *sb, b->hist, limits);
            return 0;
        }));
        const auto t_loaded = clock::now();
        times[2] += t_loaded - t;
        _hist = std::move(b->hist);
        if (b->r.error)
            std::rethrow_exception(b->r.error);
        if (b->r.refused)
            return false;
        const auto pos = sb->pubseekoff(0, std::ios::cur, std::ios::in);
        const double x = size ? static_cast<double>(pos) * 100 / static_cast<double>(size) : 100;
        if (x >= reached + step) {
            while (reached + step <= x)
                reached += step;
            promise<bool> p;
            auto f = p.get_future();
            post_ui([this, p = std::move(p)]() mutable { p.set(update_model(false)); });
            if (!ctx.await(std::move(f)))
                return false;
        }
        t = clock::now();
        times[3] += t - t_loaded;
    }
    _commit_bytes.fetch_add(size);
    print("load commits timming: 0:", micros(times[0]), "us 1:", micros(times[1]),
          "us 2:", micros(times[2]), "us 3:", micros(times[3]), "us");
    return true;
}

template <class A, class F>
bool SessionImpl<A, F>::update_model(bool finish)
{
    vorn_assert(this->ui_executor().running_in_this_thread());
    edge_model::updater u(_model);
    bool published = false;
    if (!_model._vertices_d.empty() || !_model._edges_d.empty() || !_model._props_d.empty() ||
        _model._filter_stat != edge_model::filter_mode::none) {
        if (!u.apply())
            return false;
        published = true;
        _state_man.change(_st_model);
        this->apply_neuron_update(u);
        write_statistics_text();
        // The commit number a cache dump may store with this model: only while the history
        // holds no commit above a gap does its base describe the model.
        _published_base.store(_hist.tail_tip() == 0 ? _hist._base : 0);
        if (!finish) {
            set_current(reanchor_position(_cur, _cur_anchor, _model));
            set_target(reanchor_position(_tgt, _tgt_anchor, _model));
            return true;
        }
    }
    if (!finish)
        return true;
    const node_id nid0 = _nid0_d.exchange(0);
    const PositionFixup cur_fix = _cur_fixup, tgt_fix = _tgt_fixup;
    if (published) {
        if (cur_fix.kind == 0)
            set_current(reanchor_position(_cur, _cur_anchor, _model));
        if (tgt_fix.kind == 0)
            set_target(reanchor_position(_tgt, _tgt_anchor, _model));
    }
    if (nid0 != 0) {
        if (cur_fix.kind != 0)
            set_current(fixup_position(_cur, cur_fix, _model, nid0));
        if (tgt_fix.kind != 0)
            set_target(fixup_position(_tgt, tgt_fix, _model, nid0));
    }
    _cur_anchor = make_anchor(_cur, _model);
    _tgt_anchor = make_anchor(_tgt, _model);
    _cur_fixup = _tgt_fixup = {};

    const std::uint64_t bytes = _commit_bytes.load();
    if (bytes > cache_threshold && !_dumping.exchange(true)) {
        print("state_cache cache overflow: ", bytes, " dumping...");
        auto path = model_cache_path(_args->host, _args->port, _args->repo);
        boost::asio::post(Application::thread_pool(), [this, bytes, path] {
            try {
                // The commit number is read under the dump's reader: it belongs to the model
                // the reader sees. 0: that model holds commits above a gap, so no record can
                // describe it; the counter stays high and a later publication tries again.
                if (dump_model_cache(
                        _model, [this] { return _published_base.load(); }, path))
                    _commit_bytes.fetch_sub(bytes);
            } catch (const std::exception& e) {
                print("state_cache dump failed: ", e.what());
            }
            _dumping.store(false);
        });
    }
    return true;
}

template <class A, class F>
void SessionImpl<A, F>::finish_loading(likely<bool>&& r, const char* error_text,
                                       const char* false_text)
{
    if (!r)
        this->critical_error("Error", error_text, "");
    else if (!r.get())
        this->critical_error("Error", false_text, "");
    // Also after an error: what was loaded is published and the model is free again.
    if (!update_model(true))
        this->critical_error("Error", "model apply error", "");
    set_prelock(0);
    _state_man.apply();
}

template <class A, class F>
bool SessionImpl<A, F>::refresh_fiber(fiber_ctx& ctx)
{
    auto r = ctx.await(_api.select(_conn, _args->repo));
    return load_commits(ctx, _conn, r.num_commits);
}

template <class A, class F>
void SessionImpl<A, F>::start_refresh()
{
    if (!_state_man.get(_can_refresh)) {
        print("start_refresh");
        return;
    }
    set_prelock(-1);
    _state_man.apply();
    auto f = start_fiber([this](fiber_ctx& ctx) { return refresh_fiber(ctx); });
    print("start_refresh");
    complete_on_ui(std::move(f), [this](likely<bool>&& r) {
        print("finish_refresh");
        finish_loading(std::move(r), "load commit error", "load commit error2");
    });
}

} // namespace vorn::fix
