// The cubes of the shown channel around the view point: the builder's request, the world box of
// the region it loads (the bound of the model's filter) and the finished cubes for the canvas.
#include "proofread/session/cube-box.hh"
#include "proofread/session/priv.hh"
#include "vorn/node-attr.hh"
#include "vorn/print.hh"

#include <QProgressBar>

namespace vorn::proofread {

void Window::PRIV::build_cubes()
{
    if (!_view.set || _closeup_ch == 0 || _closeup_ch > _channels.size())
        return;
    const cube_info& info = _channels[_closeup_ch - 1];
    const std::array<double, 3> pos{node_attr::ipos_to_double(_view.x),
                                    node_attr::ipos_to_double(_view.y),
                                    node_attr::ipos_to_double(_view.z)};
    if (!builder().build(_closeup_ch, info, pos, false, _cube ? &_cube_offset : nullptr, false))
        return;
    std::array<std::uint32_t, 6> v{};
    if (builder().get_bbox(v)) {
        print(1, "calc bbox", v[0], ",", v[1], ",", v[2], ",", v[3], ",", v[4], ",", v[5]);
        _bbox = world_box(info.xform, v);
        print(1, "calc bbox", _bbox[0], ",", _bbox[1], ",", _bbox[2], ",", _bbox[3], ",", _bbox[4],
              ",", _bbox[5]);
    } else {
        _bbox = empty_box;
    }
    _build_start = std::chrono::steady_clock::now();
}

cube_builder& Window::PRIV::builder()
{
    if (!_builder)
        _builder =
            std::make_unique<cube_builder>(Application::gui_executor(), Application::thread_pool());
    return *_builder;
}

void Window::PRIV::wait_cubes()
{
    // The wait holds the private part weakly: the builder belongs to it.
    builder().async_wait([weak = weak_from_this()](std::error_code ec, int progress) {
        if (auto self = weak.lock(); self && self->_window)
            self->cube_finished(ec, progress);
    });
}

void Window::PRIV::cube_finished(std::error_code ec, int progress)
{
    if (!ec && progress >= 1001) {
        for (auto r = builder().get(); r.cube; r = builder().get())
            if (r.chan == _closeup_ch) {
                _cube = r.cube;
                _cube_offset = r.offset;
                _ui.canvas->set_closeup_cube(std::move(r.cube), r.offset);
            }
        _ui.canvas->apply_changes();
        print("Download takes: ", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - _build_start)
                                      .count());
    }
    wait_cubes();
}

} // namespace vorn::proofread
