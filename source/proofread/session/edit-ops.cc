// The proofreader's edits on the GUI thread: each reads the model under its reader lock, lets
// the window-independent rules decide, and then moves the positions or starts one commit.
#include "fix/misc/closeup-box.hh"
#include "proofread/session/priv.hh"
#include "proofread/work/edits.hh"
#include "proofread/work/navigation.hh"
#include "vorn/print.hh"

namespace vorn::proofread {

vorn::fix::CubeBox Window::PRIV::closeup_box() const
{
    return vorn::fix::closeup_box(_channels, _closeup_ch, _cube, _cube_offset);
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
    goto_next_cube();
}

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

void Window::PRIV::tracing_delete()
{
    if (_prelock_model != 0)
        return;
    edge_model::reader lock(_model);
    auto d = delete_edit(_model, _tier, _cur, _tgt);
    if (!d)
        return;
    for (const auto& p : d->props)
        print("del prop: ", p.node, ":", p.text);
    for (const node_id n : d->nodes)
        print("del node: ", n);
    start_edit(FinishKind::plain, std::move(*d));
}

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
