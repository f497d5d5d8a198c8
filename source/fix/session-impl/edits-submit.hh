// Submission of the session's edits: every edit is one commit. The delta is encoded on the
// thread pool and sent with the history's base and tip; the commits below the reply's overlap
// are loaded first; an accepted delta then goes into the model with the node ids the server
// gave its new nodes. The completion on the GUI thread publishes the model and frees it.
#pragma once

#include "fix/session-impl/session-impl.hh"
#include "vorn/save-to-mem-file.hh"

#include <stdexcept>

namespace vorn::fix {

template <class A, class F>
template <delta_type T>
auto SessionImpl<A, F>::submit_commit(fiber_ctx& ctx, delta<T>& d) -> SubmitResult
{
    mem_file payload = ctx.await(post_pool<mem_file>([&d] {
        if (delta_traits<void, T>::cannolize(d) < 0)
            throw std::runtime_error("invalid delta");
        return save_to_mem_file(d);
    }));
    const std::uint64_t size = payload.size();
    trace_api::commit_result r;
    {
        client_end c = _conn;
        r = ctx.await(_api.commit(c, T, std::move(payload), _hist._base, _hist.tail_tip()));
    }
    print("commit res: ", r.nid0, r.id, r.upto);
    const std::uint32_t base = _hist._base;
    if (!load_commits(ctx, _conn, r.upto))
        return {SubmitRes::Failed, "err load"};
    if (r.nid0 == 0)
        return {r.id != 0 ? SubmitRes::Retry : SubmitRes::Failed, {}};
    if (_hist._base != base) {
        // The catch-up is published before the own delta goes in, so that a delta that does
        // not fit can be dropped alone.
        promise<bool> p;
        auto f = p.get_future();
        post_ui([this, p = std::move(p)]() mutable { p.set(update_model(false)); });
        if (!ctx.await(std::move(f)))
            return {SubmitRes::Failed, "err load"};
    }
    const bool ok = ctx.await(post_pool<bool>([this, &d, nid0 = r.nid0] {
        bool loaded = false;
        {
            edge_model::loader l(_model);
            loaded = _model.load<T>(nid0, std::move(d));
        }
        if (!loaded) {
            // What the refused delta left pending goes with the updater.
            edge_model::updater drop(_model);
        } else {
            _nid0_d.store(nid0);
        }
        return loaded;
    }));
    if (!ok || r.id > 0xffff'ffffULL)
        return {SubmitRes::Failed, "err load2"};
    print("prepare ok");
    _commit_bytes.fetch_add(size);
    _hist.add(static_cast<std::uint32_t>(r.id));
    return {SubmitRes::Accepted, {}};
}

template <class A, class F>
template <delta_type T>
void SessionImpl<A, F>::start_edit(FinishKind kind, delta<T> d, const char* done_line)
{
    set_prelock(-1);
    if (kind == FinishKind::path) {
        _path_op = -1;
        _state_man.change(_st_path_op);
    }
    _state_man.apply();
    auto f = start_fiber(
        [this, d = std::move(d)](fiber_ctx& ctx) mutable { return submit_commit<T>(ctx, d); });
    complete_on_ui(std::move(f), [this, kind, done_line](likely<SubmitResult>&& r) {
        finish_submit(kind, std::move(r), done_line);
    });
}

template <class A, class F>
void SessionImpl<A, F>::finish_submit(FinishKind kind, likely<SubmitResult>&& r,
                                      const char* done_line)
{
    if (done_line)
        print(done_line);
    SubmitRes res = SubmitRes::Failed;
    std::string message;
    if (!r) {
        std::string text = "load commit error";
        this->critical_error("Error", text, "");
    } else {
        res = r.get().first;
        message = std::move(r.get().second);
    }
    // Also after an error: what was loaded is published and the model is free again.
    if (!update_model(true))
        this->critical_error("Error", "model apply error", "");
    const bool path_kind = kind == FinishKind::path || kind == FinishKind::examine;
    if (path_kind && !_path.nodes.empty()) {
        // Accepted, refused or conflicting: the path is used up (the model now shows what the
        // others did, and the user searches again). Examined leaves it stale too; its state is
        // marked, so that no rule still offers the old path.
        _path = {};
        _state_man.change(_st_path);
        _gl_state_man.change(_gst_path);
    }
    if (kind == FinishKind::examine && res == SubmitRes::Accepted) {
        // The marked nodes are proofread now.
        _selection.clear();
        _state_man.change(_st_selection);
    }
    if (kind == FinishKind::selection && res == SubmitRes::Accepted && !_selection.empty()) {
        // The deleted nodes are gone. A refused or conflicting Delete keeps its selection, so
        // that the user can look at it again in the model that now shows why.
        _selection.clear();
        _state_man.change(_st_selection);
    }
    if (res == SubmitRes::Failed && !message.empty())
        this->critical_error("Error", message, "");
    set_prelock(0);
    if (kind == FinishKind::path) {
        _path_op = 0;
        _state_man.change(_st_path_op);
    }
    if (kind == FinishKind::examine) {
        // After every result: the next stretch to proofread from where the view is now.
        edge_model::reader lock(_model);
        apply_auto_select();
    }
    _state_man.apply();
}

} // namespace vorn::fix
