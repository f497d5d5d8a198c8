// Connect: the path search from the current to the target position through the cube of the
// active view, on the thread pool. Each press cancels the search before it; pressed again on
// the same two positions it tries the next search variant. The completion on the GUI thread
// makes the result the candidate path, unless a later press has cancelled it.
#pragma once

#include "fix/misc/tracing-deltas.hh"
#include "fix/session-impl/session-impl.hh"

#include <iostream>

namespace vorn::fix {

template <class A, class F>
void SessionImpl<A, F>::connect_edit()
{
    if (!_state_man.get(_can_connect))
        return;
    const bool global = _view_mode == 0;
    const std::uint64_t ch = global ? _global_ch : _closeup_ch;
    const cube_info& channel = _cube_series.at(ch - 1);
    // The search's window comes from the channel's display range as fractions of its value
    // range, not from the transfer function (which is in voxel values already).
    const auto& fractions = _xfunc_states.at(ch - 1);
    PathSearch job;
    job.model = &_model;
    job.start = _cur;
    job.end = _tgt;
    job.cube = global ? _global_cube : _closeup_cube;
    if (!global)
        job.offset = _closeup_offset;
    job.window =
        connect_window(channel.range, {fractions[0], fractions[1]}, job.cube.view().type());
    // The search reads its own copy of the transform; the completion keeps it until the search
    // has ended.
    auto xform = std::make_shared<const affine_xform>(channel.xform);
    job.xform = xform.get();
    _connect = next_connect(_connect, _cur, _tgt);
    job.attempt = _connect->attempt;
    set_prelock(prelock() + 1);
    _state_man.change(_st_path_op);
    _state_man.apply();
    auto f = post_find_path(Application::thread_pool().get_executor(), _connect, std::move(job));
    complete_on_ui(std::move(f),
                   [this, st = _connect, xform = std::move(xform)](likely<path_delta>&& r) {
                       finish_connect(*st, std::move(r));
                   });
}

template <class A, class F>
void SessionImpl<A, F>::finish_connect(const ConnectSt& st, likely<path_delta>&& r)
{
    if (st.cancel.load() != 0) {
        // A later Connect has started: this result is out of date.
    } else if (!r) {
        std::cerr << error_text(r) << '\n';
    } else if (r.get().nodes.size() >= 2 || !_path.nodes.empty()) {
        _path = r.get().nodes.size() >= 2 ? std::move(r.get()) : path_delta{};
        _state_man.change(_st_path);
        _gl_state_man.change(_gst_path);
    }
    set_prelock(prelock() - 1);
    _state_man.change(_st_path_op);
    _state_man.apply();
}

} // namespace vorn::fix
