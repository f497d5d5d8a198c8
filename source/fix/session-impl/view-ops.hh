// Members of SessionImpl (session-impl.hh) for navigation, highlighting, the property panel's
// texts, the channels with their display ranges, the cube requests and deliveries, the view
// data that the state callbacks keep, and saving the shown cube.
#pragma once

#include "fix/misc/completeness-report.hh"
#include "fix/misc/next-node.hh"
#include "fix/session-impl/session-impl.hh"
#include "fix/session-impl/view-data.hh"
#include "fix/session-impl/view-text.hh"
#include "vorn/nrrd-output.hh"

#include <fstream>
#include <stdexcept>

namespace vorn::fix {

// Formats _model directly and takes no lock here, so the caller must already hold the model's read
// lock, as position_text asks.
template <class A, class F>
void SessionImpl<A, F>::write_position_text()
{
    this->set_pos_info(position_text(_model, _cur, _tgt));
}

// Needs the model's read lock held by the caller, like write_position_text. The details control is
// enabled once the base text is in place, since start_details appends its report to that text.
template <class A, class F>
void SessionImpl<A, F>::write_statistics_text()
{
    this->set_model_stats(statistics_text(_model, _hist));
    this->set_details_enabled(true);
}

// The position has to be stored before the cubes are asked for, because update_cubes centres the
// close-up request on _cur.
template <class A, class F>
void SessionImpl<A, F>::move_current(const Position& pos)
{
    set_current(pos);
    update_cubes();
}

// Searches from the node nearest the start of the current position and moves to what
// find_next_error returns. On an edge, the index holds the node's place in its upper bits and a
// fraction in the low seven: index 300 is node 2 plus 44/128, so the search starts at nodes[2]. If
// the edge is gone or the index is past its end, start is 0 and only the coordinates in `here`
// describe the place.
template <class A, class F>
void SessionImpl<A, F>::next_error_move()
{
    if (!_state_man.get(_can_goto))
        return;
    edge_model::reader lock(_model);
    node_id start = _cur.index;
    if (_cur.edge != 0) {
        const auto e = _model._edges.find(_cur.edge);
        start = e != _model._edges.end() && (_cur.index >> 7) < e->second.nodes.size()
                    ? e->second.nodes[_cur.index >> 7]
                    : 0;
    }
    const node_attr here{{_cur.x, _cur.y, _cur.z}, misc_attr{_cur.set}};
    const node_id found = find_next_error(_model, start, here);
    // A node that the model does not hold (or no longer places) is nothing to go to.
    const auto it = found != 0 ? _model._nodes.find(found) : _model._nodes.end();
    if (it == _model._nodes.end() || !it->second)
        return;
    // Computed under the same read lock that found the node, so the model cannot change between
    // the search and the lookup. A result with neither edge nor index names no place, and the
    // current position is kept.
    const Position pos = position_of_node(found, _cur, _model);
    if (pos.edge == 0 && pos.index == 0)
        return;
    move_current(pos);
}

// Picks the edge that a highlight starts from, or 0 if there is none. A target on an edge gives
// that edge. A target on a vertex gives one of the vertex's edges, preferring the one that leads
// to the current position: with edges 8 and 9 at the target and the current position on 9, the
// result is 9. If none matches, the first edge is taken. The caller holds the model's read lock.
template <class A, class F>
edge_model::edge_id SessionImpl<A, F>::highlight_edge() const
{
    if (_tgt.edge != 0)
        return _tgt.edge;
    if (_tgt.index == 0)
        return 0;
    const auto v = _model._vertices.find(_tgt.index);
    if (v == _model._vertices.end() || v->second.edges.empty())
        return 0;
    edge_model::edge_id found = 0;
    for (const auto& ref : v->second.edges) {
        if (_cur.edge != 0) {
            if (ref.edge == _cur.edge)
                found = ref.edge;
        } else if (_cur.index != 0) {
            // The current position is a vertex here, so an edge matches if either of its ends is
            // that vertex. With several such parallel edges the last one listed wins.
            const auto e = _model._edges.find(ref.edge);
            if (e != _model._edges.end() &&
                (e->second.left == _cur.index || e->second.right == _cur.index))
                found = ref.edge;
        }
    }
    return found != 0 ? found : v->second.edges.front().edge;
}

// Runs in three stages: the edge is chosen and checked under the read lock, the highlight is
// computed on the pool, and the result is applied on the GUI thread. The checks come before any
// state is changed, so a refused request leaves no reservation behind.
template <class A, class F>
void SessionImpl<A, F>::start_highlight(HighlightKind kind, int mode)
{
    if (_state_man.get(_st_hl_mode) <= 0)
        return;
    edge_model::edge_id edge = 0;
    {
        // Held only for this block. The pool job opens its own loader on the model, so the reader
        // must be gone before the job is posted.
        edge_model::reader lock(_model);
        switch (kind) {
        case HighlightKind::loop:
            edge = highlight_edge();
            break;
        case HighlightKind::neuron:
            edge = highlight_edge();
            if (edge == 0)
                return;
            break;
        case HighlightKind::raised:
            if (!_model._raised)
                return;
            break;
        case HighlightKind::orphan: {
            edge = highlight_edge();
            const auto e = edge != 0 ? _model._edges.find(edge) : _model._edges.end();
            if (e == _model._edges.end() || e->second.cc_root != 0)
                return;
            break;
        }
        }
    }
    // The value -1 reserves the model for the highlight, and start_details refuses to start while
    // it stands. It is set before the job is posted and stays until finish_reset_highlight puts 0
    // back.
    set_prelock(-1);
    _highlight = true;
    _highlight_job = true;
    _state_man.change(_st_highlight);
    _state_man.apply();
    if (kind == HighlightKind::loop)
        print("highlight loop: ", edge);
    else if (kind == HighlightKind::neuron)
        print("highlight neuron: ", edge, ' ', mode);
    // The edge was chosen earlier and travels by value, so moving the target while the job waits
    // does not change what is highlighted.
    auto f = post_pool<bool>([this, kind, edge, mode, job = pool_job()] {
        edge_model::loader l(_model);
        switch (kind) {
        case HighlightKind::loop:
            return l.highlight_loop(edge);
        case HighlightKind::neuron:
            return l.highlight_neuron(edge, mode);
        case HighlightKind::raised:
            return l.highlight_raised();
        case HighlightKind::orphan:
            return l.highlight_orphan(edge);
        }
        return false;
    });
    const char* text = kind == HighlightKind::orphan   ? "highlight orphan error"
                       : kind == HighlightKind::raised ? "highlight raised error"
                                                       : "highlight loop error";
    complete_on_ui(std::move(f), [this, text](likely<bool>&& r) {
        _highlight_job = false;
        // The exchange reads and clears the request in one step, so a reset asked for during this
        // job cannot also cancel the next one. The job's result is neither reported nor applied in
        // that case.
        if (std::exchange(_highlight_reset_pending, false)) {
            finish_reset_highlight();
            return;
        }
        if (!r)
            this->critical_error("Error", text, "ec");
        else if (!r.get())
            this->critical_error("Error", text, "");
        if (!update_model(true))
            this->critical_error("Error", "model apply error", "");
        // The reservation stays until Reset highlight.
        _state_man.apply();
    });
}

// A reset while the job has not delivered yet is carried out by the job's completion: the job
// may not have started, and its result must not be shown once the highlight is off.
template <class A, class F>
void SessionImpl<A, F>::reset_highlight()
{
    if (_state_man.get(_st_hl_mode) != 0)
        return;
    if (_highlight_job) {
        _highlight_reset_pending = true;
        return;
    }
    finish_reset_highlight();
}

// Removes the filter, applies the model without it and then gives up the reservation. It is
// reached directly from reset_highlight, or from the job's completion if the job was still
// running, and must run on the GUI thread. The updater's block ends before set_prelock(0), so the
// update is over when other work is admitted again.
template <class A, class F>
void SessionImpl<A, F>::finish_reset_highlight()
{
    vorn_assert(this->ui_executor().running_in_this_thread());
    {
        edge_model::updater u(_model);
        u.reset_filter();
        if (!u.apply())
            this->critical_error("Error", "model reset highlight error", "");
        _state_man.change(_st_model);
        if constexpr (has_gl)
            if (!u.edges_del().empty())
                _cache.recache = true;
    }
    set_prelock(0);
    _highlight = false;
    _state_man.change(_st_highlight);
    _state_man.apply();
}

// Here prelock counts the reports under way: two overlapping requests take it from 0 to 1 to 2,
// and their deliveries bring it back to 0. Both the increment and the decrement happen on the GUI
// thread, so the count needs no lock. At -1 a highlight owns the model and no report is started.
template <class A, class F>
void SessionImpl<A, F>::start_details()
{
    if (prelock() == -1)
        return;
    set_prelock(prelock() + 1);
    boost::asio::post(Application::thread_pool(), [this, job = pool_job()] {
        std::string text;
        {
            // The read lock covers just the building of the text and is released before the result
            // is posted.
            edge_model::reader lock(_model);
            text = completeness_report(_model);
        }
        post_ui([this, text = std::move(text)] {
            set_prelock(prelock() - 1);
            this->append_model_stats("\n\n" + text);
        });
    });
}

// Turns a channel's slider state, two fractions of its value range, into absolute values. With
// range 100 to 1100 and state 0.25 and 0.75 the result is 350 and 850. Channels count from 1, so
// ch - 1 is the index; 0 or a number past the list makes at() throw.
template <class A, class F>
std::array<double, 2> SessionImpl<A, F>::transfer_function(std::uint64_t ch) const
{
    const auto& r = _cube_series.at(ch - 1).range;
    const auto& s = _xfunc_states.at(ch - 1);
    return {r[0] + s[0] * (r[1] - r[0]), r[0] + s[1] * (r[1] - r[0])};
}

// Stores the new fractions for the channel and refreshes the derived display range of its view.
// Input for a view that is not shown, or that has no channel, is dropped. The state is only marked
// as changed here; nothing is applied.
template <class A, class F>
void SessionImpl<A, F>::range_changed(bool closeup, double a, double b)
{
    const std::uint64_t ch = closeup ? _closeup_ch : _global_ch;
    const bool shown = closeup ? _view_mode != 0 : _view_mode == 0 || _view_mode == 2;
    if (!shown || ch == 0 || ch > _xfunc_states.size())
        return;
    auto& s = _xfunc_states[ch - 1];
    s[0] = a;
    s[1] = b;
    (closeup ? _closeup_xfunc : _global_xfunc) = transfer_function(ch);
    _state_man.change(closeup ? _st_closeup_xfunc : _st_global_xfunc);
}

// Switches one view to channel k, where 0 switches it off. Choosing the same channel again, or one
// beyond the list, does nothing, as does a call made before each channel has a range state.
template <class A, class F>
void SessionImpl<A, F>::choose_channel(bool closeup, unsigned k)
{
    std::uint64_t& ch = closeup ? _closeup_ch : _global_ch;
    if (k == ch || k > _cube_series.size() || _xfunc_states.size() < _cube_series.size())
        return;
    // The old channel's slider setting is saved while ch still names it, so that it is restored
    // when the channel is chosen again.
    if (ch != 0)
        _xfunc_states[ch - 1] = this->range_state(closeup);
    ch = k;
    if (k == 0) {
        this->set_range(closeup, nullptr);
        return;
    }
    this->set_range(closeup, &_xfunc_states[k - 1]);
    if (closeup) {
        _state_man.change(_st_closeup_ch);
        _gl_state_man.change(_gst_closeup_ch);
        _closeup_xfunc = transfer_function(k);
        _state_man.change(_st_closeup_xfunc);
    } else {
        _state_man.change(_st_global_ch);
        _global_xfunc = transfer_function(k);
        _state_man.change(_st_global_xfunc);
    }
    update_cubes();
}

// The mode is stored first, since update_cubes reads it to decide which cubes to ask for.
template <class A, class F>
void SessionImpl<A, F>::change_view_mode(std::uint32_t mode)
{
    _view_mode = mode;
    update_cubes();
    this->follow_range(mode != 0);
    _state_man.change(_st_view_mode);
}

// Creates the builder, arms its first wait and only then asks for cubes. The builder is dropped
// when the application is about to quit; update_cubes and cube_finished test for that and return.
// An earlier quit connection is removed first, so calling this again does not stack handlers.
template <class A, class F>
void SessionImpl<A, F>::start_cubes()
{
    if (!Application::_instance)
        return;
    _builder = std::make_unique<cube_builder>(Application::io_context().get_executor(),
                                              Application::thread_pool());
    QObject::disconnect(_quit);
    _quit = QObject::connect(Application::_instance, &QCoreApplication::aboutToQuit,
                             [this] { _builder.reset(); });
    arm_cube_wait();
    // The close-up request needs a centre, so an unset position is placed in the middle of the
    // close-up channel's volume, or of the global one's if no close-up channel is chosen.
    if (!_cur.set) {
        const std::uint64_t ch = _closeup_ch != 0 ? _closeup_ch : _global_ch;
        if (ch != 0) {
            volume_center(_cur, ch);
            _state_man.change(_st_cur);
        }
    }
    update_cubes();
}

// Writes the coordinates and marks the position as set, leaving its edge and index as they were.
// The channel must be between 1 and the number of channels, otherwise at() throws.
template <class A, class F>
void SessionImpl<A, F>::volume_center(Position& pos, std::uint64_t ch) const
{
    const auto s = volume_sphere(_cube_series.at(ch - 1));
    pos.x = node_attr::double_to_ipos(s.centre[0]);
    pos.y = node_attr::double_to_ipos(s.centre[1]);
    pos.z = node_attr::double_to_ipos(s.centre[2]);
    pos.set = 1;
}

// The builder completes its waits on the network thread; the session takes them on the GUI
// thread.
template <class A, class F>
void SessionImpl<A, F>::arm_cube_wait()
{
    _builder->async_wait([this](std::error_code ec, int progress) {
        post_ui([this, ec, progress] { cube_finished(ec, progress); });
    });
}

// Asks the builder for the cubes that the view mode calls for. The global cube covers the whole
// volume, so moving does not matter to it, and it is requested only while none is held or on its
// way. The close-up follows the current position, so it is offered to the builder at each call.
template <class A, class F>
void SessionImpl<A, F>::update_cubes()
{
    if (!_builder)
        return;
    auto global = [&] {
        if (_global_ch == 0 || _global_cube || _global_loading)
            return false;
        _builder->build(unsigned(_global_ch), _cube_series.at(_global_ch - 1));
        _global_loading = true;
        return true;
    };
    auto closeup = [&] {
        if (_closeup_ch == 0)
            return false;
        const std::array<double, 3> p{node_attr::ipos_to_double(_cur.x),
                                      node_attr::ipos_to_double(_cur.y),
                                      node_attr::ipos_to_double(_cur.z)};
        // The offset of the shown cube is passed only if there is one, as _closeup_offset
        // describes nothing before that. A false result means no request was made, and the loading
        // flag keeps its value.
        if (!_builder->build(unsigned(_closeup_ch), _cube_series.at(_closeup_ch - 1), p, false,
                             _closeup_cube ? &_closeup_offset : nullptr, false))
            return false;
        _closeup_loading = true;
        return true;
    };
    bool asked = false;
    if (_view_mode == 0)
        asked = global();
    else if (_view_mode == 1 || _view_mode == 2)
        asked = closeup();
    else
        asked = global() | closeup();
    if (asked)
        _state_man.change(_st_cube_loading);
}

// Takes over what the builder has ready, on the GUI thread. One completion may stand for several
// results, so they are drained until one with channel 0 comes. A result for a channel that neither
// view uses any more matches no branch and is dropped.
template <class A, class F>
void SessionImpl<A, F>::cube_finished(std::error_code ec, int progress)
{
    if (!_builder)
        return;
    if (ec)
        print("error load cube: ", ec.message());
    for (auto r = _builder->get(); r.chan != 0; r = _builder->get()) {
        print("cube_out: ", r.chan);
        // A region with a part that failed to load comes without a cube: the one shown stays.
        if (!r.cube)
            continue;
        if (r.chan == _global_ch) {
            _global_cube = std::move(r.cube);
            _state_man.change(_st_global_cube);
            _gl_state_man.change(_gst_global_cube);
        } else if (r.chan == _closeup_ch) {
            _closeup_cube = std::move(r.cube);
            // Cube and offset are replaced together, since the texture transform and the saved
            // origin combine the two.
            _closeup_offset = r.offset;
            _state_man.change(_st_closeup_cube);
            _gl_state_man.change(_gst_closeup_cube);
        }
    }
    if (progress == 1001) {
        _global_loading = _closeup_loading = false;
        _state_man.change(_st_cube_loading);
    } else {
        this->progress_bar()->setValue(progress);
    }
    _state_man.apply();
    // A wait completes once, so it is armed again for the next delivery.
    arm_cube_wait();
}

// The view data that the state callbacks derive; each does nothing before the session is ready
// and keeps its previous values while its channel is "Disabled".
template <class A, class F>
template <int which>
void SessionImpl<A, F>::view_data(int ready)
{
    if (!ready)
        return;
    // The cube textures map positions relative to the view centre, as the geometry is drawn.
    auto centre_um = [this] {
        const auto c = view_centre();
        return vec3d{node_attr::ipos_to_double(c[0]), node_attr::ipos_to_double(c[1]),
                     node_attr::ipos_to_double(c[2])};
    };
    // The width comes from the row stride, so padding at the end of a row counts as part of the
    // texture: a stride of 256 bytes with 2-byte voxels gives 128. The max keeps the division
    // defined if the voxel size is 0.
    auto dims = [](const cube& c) {
        const auto v = c.view();
        return std::array<std::uint32_t, 3>{
            std::uint32_t(v.ystride() / std::max<unsigned>(1, voxel_bytes(v.type()))), v.height(),
            v.depth()};
    };
    const cube_info* global = _global_ch != 0 && _global_ch <= _cube_series.size()
                                  ? &_cube_series[_global_ch - 1]
                                  : nullptr;
    const cube_info* closeup = _closeup_ch != 0 && _closeup_ch <= _cube_series.size()
                                   ? &_cube_series[_closeup_ch - 1]
                                   : nullptr;
    switch (which) {
    case 28:
        if (_slice_mode)
            _slice_pos = 0;
        break;
    case 29:
        _slice_pos = clamp_slice(_slice_pos, _total_slices);
        break;
    case 30:
        if (_has_closeup && closeup) {
            const auto s = volume_sphere(*closeup);
            _data_centre = s.centre;
            _data_radius = s.radius;
            // The eye sits at distance r along _rgt from the centre, so a depth range of 0 to 2r
            // takes in the whole sphere. The half-height follows the widget's shape: r = 100 in an
            // 800 by 400 widget gives h = 50. With no width yet, h is simply r.
            const double r = s.radius;
            const vec3f eye{float(r * _rgt[0]), float(r * _rgt[1]), float(r * _rgt[2])};
            mat4_look_at(eye, {0, 0, 0}, {float(_up[0]), float(_up[1]), float(_up[2])},
                         _views[2].view, &_views[2].view_inv);
            trace_camera(r);
            const double h = _widget_w > 0 ? r * _widget_h / _widget_w : r;
            mat4_ortho(float(-r), float(r), float(-h), float(h), 0, float(2 * r), _views[2].proj,
                       &_views[2].proj_inv);
            const auto b = closeup_zoom_bounds(*closeup);
            _closeup_voxel = b.voxel;
            _closeup_extent = b.extent;
        }
        break;
    case 31:
        if (_has_global && global) {
            const auto b = global_zoom_bounds(*global);
            _global_voxel = b.voxel;
            _global_extent = b.extent;
        }
        break;
    case 32:
        _closeup_scale = clamp_scale(_closeup_scale, {_closeup_voxel, _closeup_extent});
        update_closeup_view();
        break;
    case 33:
        _global_scale = clamp_scale(_global_scale, {_global_voxel, _global_extent});
        update_global_view();
        break;
    case 34:
        _ray = {};
        break;
    case 35:
        if (_closeup_cube && closeup)
            _views[1].tex =
                cube_texture_xform(centre_um(), *closeup, dims(_closeup_cube), _closeup_offset);
        break;
    case 36:
        if (_global_cube && global) {
            // The same global cube is mapped twice: relative to the view centre for view 0, and
            // relative to the close-up volume's centre for view 2, whose camera case 30 sets up
            // around that point.
            _views[0].tex = cube_texture_xform(centre_um(), *global, dims(_global_cube), {0, 0, 0});
            _views[2].tex =
                cube_texture_xform(_data_centre, *global, dims(_global_cube), {0, 0, 0});
        }
        break;
    case 37:
        if constexpr (has_gl)
            _cache.recache = true;
        break;
    case 38:
        this->canvas()->update();
        break;
    default:
        break;
    }
}

// Saves the cube on show in the background and reports the outcome on the GUI thread. Without a
// loaded cube or a valid channel it does nothing.
template <class A, class F>
void SessionImpl<A, F>::save_image(std::string path)
{
    const bool global = _view_mode == 0;
    if (_view_mode > 2)
        return;
    const std::uint64_t ch = global ? _global_ch : _closeup_ch;
    const cube& shown = global ? _global_cube : _closeup_cube;
    if (!shown || ch == 0 || ch > _cube_series.size())
        return;
    const cube_info& info = _cube_series[ch - 1];
    // A close-up cube starts at its offset within the volume: its own origin is o + D offset.
    std::array<double, 3> origin = info.xform.origin;
    // Column j of the direction matrix is the step for one voxel along axis j. With steps of 0.5,
    // 0.5 and 2 along the axes and offset (64, 0, 10), the origin moves by (32, 0, 20).
    if (!global)
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                origin[i] += info.xform.direction[3 * j + i] * _closeup_offset[j];
    // The job holds its own cube object, origin and directions, so a new delivery or a channel
    // change does not alter what it was given.
    auto f = post_pool<int>(
        [c = shown, origin, direction = info.xform.direction, path = std::move(path)] {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (!out)
                throw std::runtime_error("Cannot open file");
            nrrd_output(out, true).finish(c, origin.data(), direction.data());
            // Closing flushes the last buffered bytes, so a failed write may show up only now; the
            // stream is therefore tested after the close.
            out.close();
            if (!out)
                throw std::runtime_error("Failed to close file.");
            return 0;
        });
    complete_on_ui(std::move(f), [this](likely<int>&& r) {
        if (r) {
            this->show_message("Image saved successfully");
            return;
        }
        try {
            this->show_message(r.error().message());
        } catch (const std::exception& e) {
            this->show_message(e.what());
        }
    });
}

} // namespace vorn::fix
