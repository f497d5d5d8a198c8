// Model loading, commit catch-up and publication of the editing session: the snapshot from the
// cache file or the server, the commits the history lacks, and the publication of the pending
// layer on the GUI thread, which also decides when the cache file is rewritten.
#pragma once

#include "fix/session-impl/session-impl.hh"
#include "vorn/commit-catch-up.hh"
#include "vorn/commit-info.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/model-start.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"

#include <chrono>
#include <fstream>
#include <ios>
#include <memory>
#include <stdexcept>

namespace vorn::fix {

template <class A, class F>
bool SessionImpl<A, F>::load_model(fiber_ctx& ctx, client_end c)
{
    vorn_assert(prelock() == -1);
    // A downloaded snapshot's cache file is written on while the session goes on; it counts as
    // a cache dump, so none starts before it is settled, and as a pool job of the session.
    const auto n =
        load_start_state(ctx, Application::thread_pool(), _api, c, _model,
                         model_cache_path(_args->host, _args->port, _args->repo), _num_commits,
                         [this, job = std::shared_ptr<PoolJob>()](bool on) mutable {
                             if (on)
                                 job = std::make_shared<PoolJob>(pool_job());
                             _dumping.store(on);
                             if (!on)
                                 job.reset();
                         });
    if (!n)
        return false;
    if (*n != 0)
        _hist.advance_base(static_cast<std::uint32_t>(*n));
    return true;
}

template <class A, class F>
bool SessionImpl<A, F>::load_commits(fiber_ctx& ctx, client_end c, std::uint64_t upto)
{
    vorn_assert(prelock() == -1);
    std::uint64_t bytes = 0;
    const bool ok = load_missing_commits(
        ctx, Application::thread_pool(), _api, c, _model, _hist, upto, bytes, [&] {
            promise<bool> p;
            auto f = p.get_future();
            post_ui([this, p = std::move(p)]() mutable { p.set(update_model(false)); });
            return ctx.await(std::move(f));
        });
    _commit_bytes.fetch_add(bytes);
    return ok;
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
        // Counted as a pool job of the session: the session waits for it before it goes.
        boost::asio::post(Application::thread_pool(), [this, bytes, path, job = pool_job()] {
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
