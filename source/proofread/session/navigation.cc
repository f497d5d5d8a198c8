// The current and the target position on the GUI thread: their setters and labels, a canvas
// pick as the target, Goto target, Pick current, Skip current node and cube, the start node of
// a new cube with the view filter around it, and how both positions follow the model when it
// is published.
#include "proofread/work/navigation.hh"

#include "proofread/session/priv.hh"
#include "proofread/work/cube-start.hh"
#include "vorn/print.hh"

#include <QLabel>

namespace vorn::proofread {

namespace {

std::uint64_t pair_of(const Position& p, const edge_model& m)
{
    return node_pair(vorn::fix::make_anchor(p, m));
}

} // namespace

void Window::PRIV::set_current(const Position& p, bool keep_pending)
{
    _cur = p;
    _path = {};
    const std::uint64_t pair = pair_of(p, _model);
    _ui.cur_node->setText(QString::fromStdString(node_text(pair, _model)));
    print("cur_pos: ", pair & 0xffff'ffffU, ":", pair >> 32);
    // A position set between two publications is found again from where it is now, not from
    // where the last publication left it.
    if (!keep_pending) {
        _cur_pending = {};
        _cur_saved = vorn::fix::make_anchor(p, _model);
    }
    _ui.canvas->set_current(p);
    _ui.canvas->set_path({});
    _ui.canvas->apply_changes();
}

void Window::PRIV::set_target(const Position& p, bool keep_pending)
{
    if (p == _tgt)
        return;
    _tgt = p;
    if (p.set)
        _ui.canvas->clear_selection();
    const std::uint64_t pair = pair_of(p, _model);
    _ui.tgt_node->setText(QString::fromStdString(node_text(pair, _model)));
    print("tgt_pos: ", pair & 0xffff'ffffU, ":", pair >> 32);
    if (!keep_pending) {
        _tgt_pending = {};
        _tgt_saved = vorn::fix::make_anchor(p, _model);
    }
    _ui.canvas->set_target(p);
}

void Window::PRIV::pick_position()
{
    edge_model::reader lock(_model);
    // A pick from an older frame names nothing the model still holds: it is dropped.
    if (auto t = pick_target(_ui.canvas->pick_position(), _model))
        set_target(*t);
}

void Window::PRIV::goto_target()
{
    if (!_tgt.set)
        return;
    edge_model::reader lock(_model);
    set_current(_tgt);
    build_cubes();
}

void Window::PRIV::pick_current()
{
    if (!_cur.set)
        return;
    edge_model::reader lock(_model);
    set_target(_cur);
}

void Window::PRIV::goto_next_node()
{
    {
        edge_model::reader lock(_model);
        if (auto next = skip_current_node(_model, _cur, _tgt, _tier, _skipped, _bbox)) {
            set_current(*next);
            set_target(Position{});
            if (_ui.canvas->pending_changes() != 0)
                _ui.canvas->apply_changes();
            return;
        }
    }
    // Nothing left in this cube: on to the next one.
    goto_next_cube();
}

void Window::PRIV::goto_next_cube()
{
    if (_prelock_model != 0 || !_mode_applied)
        return;
    start_sync();
}

void Window::PRIV::start_cube()
{
    Position start;
    {
        edge_model::reader lock(_model);
        const cube_info* closeup = _closeup_ch != 0 && _closeup_ch <= _channels.size()
                                       ? &_channels[_closeup_ch - 1]
                                       : nullptr;
        const auto p = proofread::pick_cube_start(_model, _rng, _stage, _tier, closeup);
        if (!p)
            return;
        start = *p;
        set_current(start);
        set_target(Position{});
        if (_ui.canvas->pending_changes() != 0)
            _ui.canvas->apply_changes();
    }
    _view = start;
    _skipped.clear();
    build_cubes();
    // Without a loaded region (no close-up channel) there is nothing to bound the view with:
    // a box around the origin would hide the whole model.
    if (_bbox[3] < _bbox[0])
        return;
    _prelock_model = -1;
    auto f = fiber(
        Application::io_context().get_executor(),
        [this, box = view_filter_box(_bbox)](fiber_ctx& ctx) { return set_filter(ctx, box); });
    complete_on_ui(std::move(f), [this](likely<bool>&& r) { finish_filter(std::move(r)); });
}

bool Window::PRIV::set_filter(fiber_ctx& ctx, std::array<double, 6> box)
{
    return ctx.await(post_job<bool>(Application::thread_pool().get_executor(), [this, box] {
        edge_model::loader l(_model);
        return l.filter(box);
    }));
}

void Window::PRIV::finish_filter(likely<bool>&& r)
{
    if (!r)
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("set filter error"),
                                     {});
    else if (!r.get())
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("set filter error2"),
                                     {});
    if (!update_model(true))
        _window->show_critical_error(QStringLiteral("Error"), QStringLiteral("model apply error"),
                                     {});
    _prelock_model = 0;
}

void Window::PRIV::reanchor_positions(bool published, bool after_result)
{
    const node_id first_new = after_result ? _own_first_new.exchange(0) : 0;
    TrackedPosition cur{_cur, _cur_saved, _cur_pending};
    if (reanchor(cur, _model, published, after_result, first_new))
        set_current(cur.pos, true);
    _cur_saved = cur.saved;
    _cur_pending = cur.pending;
    TrackedPosition tgt{_tgt, _tgt_saved, _tgt_pending};
    if (reanchor(tgt, _model, published, after_result, first_new))
        set_target(tgt.pos, true);
    // The label also shows an error state that a commit changed at the same node.
    if (after_result)
        _ui.tgt_node->setText(QString::fromStdString(node_text(pair_of(_tgt, _model), _model)));
    _tgt_saved = tgt.saved;
    _tgt_pending = tgt.pending;
}

} // namespace vorn::proofread
