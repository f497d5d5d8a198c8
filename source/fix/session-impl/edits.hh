// The session's edits that build their delta from the positions and the candidate path: Extend
// and Branch, Attach, End and End as, Delete, Examined, and the neuron and annotation edits.
// Each checks its rule, reads the model under its read lock, and hands the delta to start_edit.
// Also the pick that sets the target, and the automatic selection after End and Examined.
#pragma once

#include "fix/misc/annotation-deltas.hh"
#include "fix/misc/closeup-box.hh"
#include "fix/misc/delete-nodes.hh"
#include "fix/misc/next-node.hh"
#include "fix/misc/tracing-deltas.hh"
#include "fix/session-impl/session-impl.hh"
#include "vorn/commit-info.hh"

namespace vorn::fix {

// The node under a position, or 0 when the position is unset or a free point. On an edge the point
// number is the index without its low seven bits, so index 300 reads point 2 (300 >> 7); with edge
// 0 the index is itself the node.
template <class A, class F>
node_id SessionImpl<A, F>::node_at(const Position& p) const
{
    if (!p.set)
        return 0;
    if (p.edge != 0)
        return _model._edges.at(p.edge).nodes.at(p.index >> 7);
    return p.index;
}

// Reads an edge point at the same shifted index as node_at, so that node and attributes belong
// together. A free or unset position gets default attributes that carry only its coordinates.
template <class A, class F>
node_attr SessionImpl<A, F>::attr_at(const Position& p) const
{
    if (p.set && p.edge != 0)
        return _model._edges.at(p.edge).points.at(p.index >> 7);
    if (p.set && p.index != 0)
        return _model._vertices.at(p.index).attr;
    node_attr a{};
    a.ipos = {p.x, p.y, p.z};
    return a;
}

// Extend and Branch commit the same candidate path; they differ in the end of it that gives the
// next current position and in the line printed at the finish.
template <class A, class F>
void SessionImpl<A, F>::extend_edit(bool branch)
{
    // One line per press, also when the rule refuses it.
    const char* line = branch ? "start_branch" : "start_extend";
    if (!_state_man.get(_can_extend)) {
        print(line);
        return;
    }
    // Both fixups must stand before start_edit: update_model(true) reads them to place the
    // positions on the new nodes and then clears them.
    _cur_fixup = branch ? near_end_fixup(_path) : far_end_fixup(_path);
    _tgt_fixup = {2, 0};
    start_edit(FinishKind::path, _path, branch ? "finish_branch" : "finish_extend");
    print(line);
}

// Either marks the current vertex or moves the view on, never both in one call.
template <class A, class F>
void SessionImpl<A, F>::end_edit(std::string state)
{
    if (!_state_man.get(_can_end))
        return;
    edge_model::reader lock(_model);
    const bool vertex = _cur.set && _cur.edge == 0 && _cur.index != 0;
    // Only a tip can be marked: a vertex with at most one edge and no state property yet. Vertex
    // 12 with one edge and state "end" gets the property "state=end"; with two edges, or once
    // marked, it falls through to the search for the next node.
    if (vertex && _model._vertices.at(_cur.index).edges.size() <= 1 &&
        !_model._props.contains(prop_id{_cur.index, "state"})) {
        start_edit(FinishKind::plain,
                   delta<delta_type::add_prop_>{{_cur.index, 0}, attr_at(_cur), "state=" + state});
        return;
    }
    // Nothing to mark here: the view moves on to the next node still to be visited.
    const node_id next = find_next_node_after_end(_model, node_at(_cur), attr_at(_cur));
    // 0 means that no node is left to visit, and both positions stay as they are.
    if (next == 0)
        return;
    // The order matters: the automatic selection starts from the new current position and may set
    // a target, which clearing the target afterwards would wipe out.
    set_current(position_of_node(next, _cur, _model));
    set_target(Position{});
    apply_auto_select();
}

// The near end of the path gives the new current position and the far end the new target; the type
// goes unchanged into the delta.
template <class A, class F>
void SessionImpl<A, F>::attach_edit(int type)
{
    if (!_state_man.get(_can_attach))
        return;
    _cur_fixup = near_end_fixup(_path);
    _tgt_fixup = far_end_fixup(_path);
    start_edit(FinishKind::path, attach_delta(_path, type));
}

// examine_plan decides among three outcomes: move the view, do nothing, or mark the nodes it lists
// as proofread.
template <class A, class F>
void SessionImpl<A, F>::examine_edit()
{
    if (!_state_man.get(_can_examine))
        return;
    edge_model::reader lock(_model);
    std::vector<node_id> selected;
    for (const auto& n : _selection)
        selected.push_back(n.node);
    ExaminePlan plan = examine_plan(_model, _cur, _tgt, selected);
    if (plan.what == ExaminePlan::kind::move) {
        // Proofread already: the view moves on to the target.
        set_current(_tgt);
        set_target(Position{});
        return;
    }
    if (plan.what == ExaminePlan::kind::nothing)
        return;
    // The plan brings its own fixups, stored before the edit starts for the same reason as in
    // extend_edit.
    _cur_fixup = plan.cur;
    _tgt_fixup = plan.tgt;
    start_edit(FinishKind::examine, delta<delta_type::proofread_>{std::move(plan.nodes)});
}

// The repository's stage decides whether the target must also pass a filter of traced cubes. Later
// stages hand raise_delta no filter.
template <class A, class F>
void SessionImpl<A, F>::raise_edit()
{
    if (!_state_man.get(_can_raise))
        return;
    edge_model::reader lock(_model);
    std::optional<delta<delta_type::add_prop_>> d;
    const node_id node = node_at(_tgt);
    if (static_cast<stage>(_repo_stage) != stage::initial) {
        d = raise_delta(_model, node, attr_at(_tgt), nullptr);
    } else if (_closeup_ch != 0 && node != 0) {
        // The initial stage raises only nodes the tracer has finished around.
        const cube_info& c = _cube_series.at(_closeup_ch - 1);
        position_filter traced = make_traced_cube_filter(c.xform, c.cube_sizes, _model, 0);
        d = raise_delta(_model, node, attr_at(_tgt), &traced);
    }
    // Also reached in the initial stage when no closeup channel is chosen or the target is not a
    // node, since d is then never filled.
    if (!d) {
        this->show_message("Failed to raise node");
        return;
    }
    start_edit(FinishKind::plain, std::move(*d));
}

// The pick is snapped against the model, hence the read lock; no state rule is asked first.
template <class A, class F>
void SessionImpl<A, F>::pick_position(const Position& picked)
{
    edge_model::reader lock(_model);
    set_target(snap_pick(picked, _model));
}

// The namespace is written out because this member hides the free function of the same name.
template <class A, class F>
CubeBox SessionImpl<A, F>::closeup_box() const
{
    return vorn::fix::closeup_box(_cube_series, _closeup_ch, _closeup_cube, _closeup_offset);
}

// Takes no read lock of its own: end_edit calls it with one held. An outcome that is neither a
// target nor a selection changes nothing.
template <class A, class F>
void SessionImpl<A, F>::apply_auto_select()
{
    AutoSelectOutcome o = auto_select(_model, _cur, closeup_box(), _autosel_length);
    if (o.what == AutoSelectOutcome::kind::target) {
        set_target(o.target);
    } else if (o.what == AutoSelectOutcome::kind::selection) {
        _selection.clear();
        for (const auto& n : o.selection)
            _selection.push_back({n.node, n.attr});
        // The selection was written directly, so its change has to be reported here.
        _state_man.change(_st_selection);
    }
}

// Puts a root property with the given name on the target. For a free point the node is 0 and the
// attributes carry the place.
template <class A, class F>
void SessionImpl<A, F>::create_neuron_edit(std::string name)
{
    if (!_state_man.get(_can_create))
        return;
    edge_model::reader lock(_model);
    start_edit(FinishKind::plain, delta<delta_type::add_prop_>{
                                      {node_at(_tgt), 0}, attr_at(_tgt), prop_text("root", name)});
}

// Needs no read lock, as the delta comes from the list selection and not from the model; the same
// holds for removal.
template <class A, class F>
void SessionImpl<A, F>::rename_neuron_edit(std::string name)
{
    if (_state_man.get(_can_rename))
        start_edit(FinishKind::plain, rename_neuron_delta(_list_sel, name));
}

template <class A, class F>
void SessionImpl<A, F>::remove_neuron_edit()
{
    if (_state_man.get(_can_remove))
        start_edit(FinishKind::plain, remove_neuron_delta(_list_sel));
}

// Without a delta no edit starts and nothing is shown, unlike raise_edit, which tells the user.
template <class A, class F>
void SessionImpl<A, F>::report_error_edit(std::string_view state)
{
    if (!_state_man.get(_can_report_error))
        return;
    edge_model::reader lock(_model);
    if (auto d = report_error_delta(_model, node_at(_tgt), attr_at(_tgt), state))
        start_edit(FinishKind::plain, std::move(*d));
}

template <class A, class F>
void SessionImpl<A, F>::resolve_error_edit(std::string_view state)
{
    if (!_state_man.get(_can_resolve_error))
        return;
    edge_model::reader lock(_model);
    if (auto d = resolve_error_delta(_model, node_at(_tgt), state))
        start_edit(FinishKind::plain, std::move(*d));
}

template <class A, class F>
void SessionImpl<A, F>::clear_end_state_edit()
{
    if (!_state_man.get(_can_clear_state))
        return;
    edge_model::reader lock(_model);
    if (auto d = clear_end_state_delta(_model, node_at(_tgt)))
        start_edit(FinishKind::plain, std::move(*d));
}

// A selection takes precedence; without one the stretch between the current position and the
// target is deleted.
template <class A, class F>
void SessionImpl<A, F>::delete_edit()
{
    if (!_state_man.get(_can_delete))
        return;
    edge_model::reader lock(_model);
    delta<delta_type::del_patch_> d;
    if (_selection.empty()) {
        auto stretch = delete_stretch_delta(_model, _cur, _tgt);
        if (!stretch)
            return;
        // The edge is looked up again only for the printed line; the delta is already built.
        const auto s = target_edge(_cur, _tgt, _model);
        print("del edge: ", s.edge, ":", s.cur, ".", s.tgt);
        d = std::move(*stretch);
    } else {
        std::vector<node_id> nodes;
        for (const auto& n : _selection)
            nodes.push_back(n.node);
        d = delete_selection_delta(_model, nodes);
    }
    // Printed before the delta is moved into start_edit.
    for (const auto& p : d.props)
        print("del prop: ", p.node, ":", p.text);
    for (node_id n : d.nodes)
        print("del node: ", n);
    start_edit(_selection.empty() ? FinishKind::plain : FinishKind::selection, std::move(d));
}

} // namespace vorn::fix
