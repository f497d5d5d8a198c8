// The start of proofreading on the GUI thread: the views of the selected repository, the
// close-up channel and the initial position, and the access mode with the actions it enables.
#include "proofread/session/priv.hh"
#include "vorn/gui/range-widget.hh"
#include "vorn/node-attr.hh"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <algorithm>
#include <cmath>

namespace vorn::proofread {

// The first pattern channel becomes the close-up; its range and transform give the contrast, the
// starting position and the radius. Access rights are applied last. A repeated run keeps a
// position that is already set.
void Window::PRIV::postConstruct()
{
    wait_cubes();
    auto* canvas = _ui.canvas;
    canvas->set_model(&_model);
    canvas->set_current(_cur);

    // The selector lists the catalog's cube series; a repeated run starts it afresh.
    auto* sel = _display->select_closeup;
    {
        // Clearing, adding and selecting would each emit index changes; blocking them keeps
        // connected slots from running on a half-filled list.
        const QSignalBlocker block(sel);
        sel->clear();
        _closeup_ch = 0;
        for (std::size_t i = 0; i < _channels.size(); ++i) {
            const auto& c = _channels[i];
            if (!c.is_pattern)
                continue;
            // Numbers are 1-based so that 0 can mean no close-up: the channel at index 2 gets 3
            // and is read back below as _channels[3 - 1]. Skipped channels count too, so this is
            // not the row in the selector.
            const auto id = static_cast<unsigned>(i + 1);
            sel->addItem(QString::fromStdString(c.name), id);
            if (_closeup_ch == 0) {
                _closeup_ch = id;
                sel->setCurrentIndex(sel->count() - 1);
            }
        }
    }
    _display->frame_closeup->setEnabled(sel->count() > 0);

    if (_closeup_ch != 0) {
        const cube_info& c = _channels[_closeup_ch - 1];
        const auto& st = _xfunc_states[_closeup_ch - 1];
        _display->xfunc_closeup->set_state(st);
        _display->xfunc_closeup->setEnabled(true);
        canvas->set_closeup_info(c);
        const double r0 = c.range[0], r1 = c.range[1];
        // The state holds two fractions of the range: for a range of 100 to 300, 0.25 and 0.5
        // become 150 and 200.
        canvas->set_closeup_xfunc(r0 + st[0] * (r1 - r0), r0 + st[1] * (r1 - r0));
        if (!_cur.set) {
            std::array<std::int32_t, 3> p{};
            for (int a = 0; a < 3; ++a) {
                double v = c.xform.origin[a];
                // Half the size along each volume axis k leads from the origin to the centre. With
                // origin 10, size 100 and a purely diagonal direction of 4, v is 10 + 0.5 * 100 *
                // 4 = 210.
                for (int k = 0; k < 3; ++k)
                    v += 0.5 * c.sizes[k] * c.xform.direction[k * 3 + a];
                p[a] = node_attr::double_to_ipos(v);
            }
            _cur = Position{0, 0, p[0], p[1], p[2], 1};
            canvas->set_current(_cur);
        }
        // The longest side sets the radius: sides of 300, 600 and 150 give 800.
        double extent = 0;
        for (int k = 0; k < 3; ++k)
            extent = std::max(extent, c.sizes[k] * c.xform.resolution[k]);
        canvas->set_radius(extent * 4 / 3);
    } else {
        _display->xfunc_closeup->setEnabled(false);
    }
    _ui.xfunc_slave->set_master(_display->xfunc_closeup);

    // A short mark along x from the current position, gone once the position moves.
    node_attr a{}, b{};
    a.ipos = {_cur.x, _cur.y, _cur.z};
    b.ipos = {_cur.x + 20480, _cur.y, _cur.z};
    canvas->set_path({a, b});
    canvas->apply_changes();

    apply_access_mode();
}

void Window::PRIV::apply_access_mode()
{
    _mode = access_mode(_stage, _tier);
    _ui.mode->setText(QString::fromLatin1(access_mode_label(_mode)));
    // The levels are nested: whatever enables the second group also enables the first. Both groups
    // are set either way, so a lower mode also switches off what an earlier one allowed.
    const bool proofread = _mode != AccessMode::readonly;
    const bool edit = _mode == AccessMode::edit_bounded || _mode == AccessMode::edit;
    for (QAction* a : {_ui.report_error, _ui.reopen_error, _ui.tracing_end, _ui.tracing_end_as,
                       _ui.act_rec_mark1, _ui.act_rec_mark0, _ui.tracing_examine})
        a->setEnabled(proofread);
    for (QAction* a :
         {_ui.goto_next_cube, _ui.neuron_create, _ui.resolve_error, _ui.tracing_connect,
          _ui.tracing_extend, _ui.tracing_branch, _ui.tracing_delete})
        a->setEnabled(edit);
    _ui.view_refresh->setEnabled(true);
    _mode_applied = true;
}

} // namespace vorn::proofread
