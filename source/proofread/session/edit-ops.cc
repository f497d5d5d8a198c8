// The proofreader's edits on the GUI thread: each reads the model under its reader lock, lets
// the window-independent rules decide, and then moves the positions or starts one commit.
#include "fix/misc/closeup-box.hh"
#include "fix/misc/tracing-deltas.hh"
#include "proofread/session/priv.hh"
#include "proofread/work/edits.hh"
#include "proofread/work/navigation.hh"
#include "proofread/work/view-rule.hh"
#include "vorn/print.hh"

#include <iostream>

namespace vorn::proofread {

vorn::fix::CubeBox Window::PRIV::closeup_box() const
{
    return vorn::fix::closeup_box(_channels, _closeup_ch, _cube, _cube_offset);
}

// Starts a path search from the current to the target position on the thread pool. Unlike the
// edits below, it accepts a positive _prelock_model, so a new Connect can start while an older one
// still runs; -1 or a non-zero _prelock_path refuses it.
void Window::PRIV::tracing_connect()
{
    if (_prelock_model == -1 || _prelock_path != 0 || !_cur.set || !_tgt.set || !_cube ||
        _closeup_ch == 0 || _closeup_ch > _channels.size())
        return;
    const cube_info& channel = _channels[_closeup_ch - 1];
    const auto& st = _xfunc_states[_closeup_ch - 1];
    vorn::fix::PathSearch job;
    job.model = &_model;
    job.start = _cur;
    job.end = _tgt;
    job.cube = _cube;
    job.offset = _cube_offset;
    job.window = vorn::fix::connect_window(channel.range, {st[0], st[1]}, _cube.view().type());
    // The search reads its own copy of the transform: a later catalog may replace the channels
    // while it runs. The completion keeps the copy until the search has ended.
    auto xform = std::make_shared<const affine_xform>(channel.xform);
    job.xform = xform.get();
    // The new state replaces _connect. The completion below holds its own reference, so an older
    // search is still judged by the state it was started with.
    _connect = vorn::fix::next_connect(_connect, _cur, _tgt);
    job.attempt = _connect->attempt;
    // Counts the searches in flight: two Connects raise 0 to 2, and the edits that need 0 stay
    // refused until both have passed through finish_connect.
    ++_prelock_model;
    auto f = vorn::fix::post_find_path(Application::thread_pool().get_executor(), _connect,
                                       std::move(job));
    complete_on_ui(std::move(f),
                   [this, st = _connect, xform = std::move(xform)](
                       likely<vorn::fix::path_delta>&& r) { finish_connect(*st, std::move(r)); });
}

void Window::PRIV::finish_connect(const vorn::fix::ConnectSt& st, likely<vorn::fix::path_delta>&& r)
{
    if (st.cancel.load() != 0) {
        // A later Connect has started: this result is out of date.
    } else if (!r) {
        std::cerr << error_text(r) << '\n';
    } else {
        _path = std::move(r.get());
        // The canvas takes over the vector it is given, so it gets a copy; tracing_extend needs
        // _path itself later.
        auto preview = _path.nodes;
        _ui.canvas->set_path(std::move(preview));
    }
    // set_path marks its bit without applying it, and marks nothing for an empty path over an
    // empty one, hence the test.
    if (_ui.canvas->pending_changes() != 0)
        _ui.canvas->apply_changes();
    // Reached for a cancelled, failed or successful search alike; skipping it on one branch would
    // leave the edits blocked.
    --_prelock_model;
}

void Window::PRIV::tracing_extend(bool branch)
{
    const char* line = branch ? "start_branch" : "start_extend";
    if (_prelock_model != 0 || _prelock_path != 0 || _path.nodes.size() < 2) {
        print(line);
        return;
    }
    edge_model::reader lock(_model);
    // The path was found earlier, so it is checked against the model as it is now, under the
    // reader lock that also covers start_edit.
    if (!check_path(_model, _tier, _path)) {
        print(line);
        return;
    }
    // Refuses further Connects and Extends from here on. This and both pending positions are set
    // before start_edit begins the commit.
    _prelock_path = -1;
    // Extend goes on from the path's far end, Branch stays at the place the branch leaves from.
    _cur_pending = branch ? vorn::fix::near_end_fixup(_path) : vorn::fix::far_end_fixup(_path);
    _tgt_pending = {2, 0};
    start_edit(FinishKind::path, _path);
    print(line);
}

void Window::PRIV::tracing_end(const std::string& value, bool select_stretch)
{
    if (_prelock_model != 0 || !_mode_applied)
        return;
    {
        edge_model::reader lock(_model);
        const vorn::fix::CubeBox box = closeup_box();
        EndPlan plan =
            end_edit(_model, _tier, _cur, value, _skipped, _bbox, select_stretch ? &box : nullptr);
        switch (plan.what) {
        case EndPlan::kind::nothing:
            return;
        case EndPlan::kind::commit:
            start_edit(FinishKind::plain, std::move(plan.commit));
            return;
        case EndPlan::kind::next_node:
            if (select_stretch)
                print("nid_next: ", node_at(plan.next, _model));
            set_current(plan.next);
            // Clears the old target before the stretch is looked at; done later, it would wipe out
            // the target that the stretch may set.
            set_target(Position{});
            if (plan.stretch.what == vorn::fix::AutoSelectOutcome::kind::selection)
                _ui.canvas->set_selection(std::move(plan.stretch.selection));
            else if (plan.stretch.what == vorn::fix::AutoSelectOutcome::kind::target)
                set_target(plan.stretch.target);
            if (_ui.canvas->pending_changes() != 0)
                _ui.canvas->apply_changes();
            return;
        case EndPlan::kind::next_cube:
            break;
        }
    }
    // Only next_cube gets here. The block above has ended, so the reader lock is released before
    // the move to another cube.
    goto_next_cube();
}

// The rule decides from the model, the tier and the target; without a delta from it nothing is
// committed. create_neuron and change_error_state follow the same pattern.
void Window::PRIV::report_error(const std::string& text)
{
    if (_prelock_model != 0 || !_tgt.set)
        return;
    edge_model::reader lock(_model);
    if (auto d = report_error_edit(_model, _tier, _tgt, text))
        start_edit(FinishKind::plain, std::move(*d));
}

void Window::PRIV::create_neuron(const std::string& name)
{
    if (_prelock_model != 0 || !_tgt.set)
        return;
    edge_model::reader lock(_model);
    if (auto d = create_neuron_edit(_model, _tier, _tgt, name))
        start_edit(FinishKind::plain, std::move(*d));
}

void Window::PRIV::change_error_state(std::string_view state)
{
    if (_prelock_model != 0 || !_tgt.set)
        return;
    edge_model::reader lock(_model);
    if (auto d = change_error_state_edit(_model, _tier, _tgt, state))
        start_edit(FinishKind::plain, std::move(*d));
}

void Window::PRIV::tracing_delete()
{
    if (_prelock_model != 0)
        return;
    edge_model::reader lock(_model);
    auto d = delete_edit(_model, _tier, _cur, _tgt);
    if (!d)
        return;
    // Printed before start_edit, because the delta is moved into that call.
    for (const auto& p : d->props)
        print("del prop: ", p.node, ":", p.text);
    for (const node_id n : d->nodes)
        print("del node: ", n);
    start_edit(FinishKind::plain, std::move(*d));
}

// Either moves at once or commits. A move makes the target the new current position and clears the
// target; a commit stores the plan's two positions as pending and does not assign _cur or _tgt
// here.
void Window::PRIV::tracing_examine()
{
    if (_prelock_model != 0)
        return;
    edge_model::reader lock(_model);
    vorn::fix::ExaminePlan plan = examine_edit(_model, _tier, _cur, _tgt, _ui.canvas->selection());
    switch (plan.what) {
    case vorn::fix::ExaminePlan::kind::nothing:
        return;
    case vorn::fix::ExaminePlan::kind::move: {
        const Position to = _tgt;
        set_current(to);
        set_target(Position{});
        return;
    }
    case vorn::fix::ExaminePlan::kind::commit:
        _cur_pending = plan.cur;
        _tgt_pending = plan.tgt;
        start_edit(FinishKind::examine, delta<delta_type::proofread_>{std::move(plan.nodes)});
        return;
    }
}

} // namespace vorn::proofread
