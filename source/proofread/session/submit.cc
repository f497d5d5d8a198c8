// The commits of the proofreader's edits: the submission fiber on the network thread (encoding
// and local application on the pool) and the result handler on the GUI thread, which publishes
// the model, re-anchors the positions and frees the model prelock on every path.
#include "proofread/session/priv.hh"
#include "vorn/print.hh"
#include "vorn/save-to-mem-file.hh"

#include <stdexcept>

namespace vorn::proofread {

template <delta_type T>
SubmitResult Window::PRIV::submit_commit(fiber_ctx& ctx, delta<T>& d)
{
    const auto ex = Application::thread_pool().get_executor();
    mem_file payload;
    trace_api::commit_result r;
    std::uint64_t size = 0;
    // The submission's own reference to the connection, taken on this thread once the delta is
    // encoded: a window closed meanwhile has no connection left, which fails the submission.
    client_end c;
    try {
        payload = ctx.await(post_job<mem_file>(ex, [&d] {
            if (delta_traits<void, T>::cannolize(d) < 0)
                throw std::runtime_error("invalid delta");
            return save_to_mem_file(d);
        }));
        size = payload.size();
        c = model_conn();
        r = ctx.await(_api.commit(c, T, std::move(payload), _hist._base, _hist.tail_tip()));
    } catch (const std::exception& e) {
        return {SubmitRes::failed, e.what()};
    }
    print("commit res: ", r.nid0, ":", r.id, ":", r.upto);
    const CommitReading reading = read_commit_reply(r);
    const std::uint32_t base = _hist._base;
    if (!load_commits(ctx, c, reading.bound))
        return {SubmitRes::failed, "err load"};
    if (reading.refused) {
        warning_msg(commit_failed_text, commit_failed_info);
        merge_filter(ctx);
        return {reading.outcome, {}};
    }
    if (reading.outcome != SubmitRes::accepted || !history_takes(_hist, reading.commit))
        return {SubmitRes::failed, "err load2"};
    if (_hist._base != base) {
        // The caught-up commits are published before the own delta goes in, so that a delta
        // that does not fit is dropped alone and a later catch-up applies it once.
        promise<bool> p;
        auto f = p.get_future();
        post_ui([this, p = std::move(p)]() mutable { p.set(update_model(false)); });
        if (!ctx.await(std::move(f)))
            return {SubmitRes::failed, "err load"};
    }
    const bool ok = ctx.await(post_job<bool>(ex, [this, ex, &d, nid0 = reading.first_new] {
        vorn_assert(ex.running_in_this_thread());
        bool loaded = false;
        {
            edge_model::loader l(_model);
            loaded = _model.load<T>(nid0, std::move(d));
        }
        if (!loaded)
            edge_model::updater drop(_model); // what the delta left pending goes
        else
            _own_first_new.store(nid0);
        return loaded;
    }));
    if (!ok)
        return {SubmitRes::failed, "err load2"};
    print("prepare ok");
    _cache_bytes.fetch_add(size);
    _hist.add(reading.commit);
    merge_filter(ctx);
    return {SubmitRes::accepted, {}};
}

template <delta_type T>
void Window::PRIV::start_edit(FinishKind kind, delta<T> d)
{
    _prelock_model = -1;
    auto f = fiber(
        Application::io_context().get_executor(),
        [this, d = std::move(d)](fiber_ctx& ctx) mutable { return submit_commit<T>(ctx, d); });
    complete_on_ui(std::move(f),
                   [this, kind](likely<SubmitResult>&& r) { finish_submit(kind, std::move(r)); });
}

template void Window::PRIV::start_edit(FinishKind, delta<delta_type::add_edge_>);
template void Window::PRIV::start_edit(FinishKind, delta<delta_type::add_prop_>);
template void Window::PRIV::start_edit(FinishKind, delta<delta_type::chg_prop_>);
template void Window::PRIV::start_edit(FinishKind, delta<delta_type::del_patch_>);
template void Window::PRIV::start_edit(FinishKind, delta<delta_type::proofread_>);

void Window::PRIV::finish_submit(FinishKind kind, likely<SubmitResult>&& r)
{
    SubmitRes res = SubmitRes::failed;
    std::string message;
    if (!r) {
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("load commit error"),
                                     {});
    } else {
        res = r.get().first;
        message = std::move(r.get().second);
    }
    // Also after a failure: what was caught up is published and the model is free again.
    if (!update_model(true))
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("model apply error"),
                                     {});
    if (kind == FinishKind::examine) {
        _ui.canvas->set_path({});
        if (res != SubmitRes::retry)
            _path = {};
        if (res == SubmitRes::accepted && !_ui.canvas->selection().empty())
            _ui.canvas->clear_selection();
    }
    if (kind == FinishKind::path) {
        // Extend and Branch: the path goes whatever the result; a retry connects again.
        _path = {};
        _ui.canvas->set_path({});
        _prelock_path = 0;
    }
    if (res == SubmitRes::failed && !message.empty())
        _window->show_critical_error(QStringLiteral("Error"), QString::fromStdString(message), {});
    if (_ui.canvas->pending_changes() != 0)
        _ui.canvas->apply_changes();
    _prelock_model = 0;
}

} // namespace vorn::proofread
