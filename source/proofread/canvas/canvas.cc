/*
 * Collects changes to the view as bits and turns them into derived state and repaint requests in
 * one place. Setters and mouse handlers store a value, set a bit in _changes0 and mostly call
 * apply_changes, which hands the bits to the painter through paint_bits, updates limits and
 * matrices, and calls update() where the picture is affected. paintGL leaves the drawing to the
 * private part. A press fixes the gesture in mode, and moves and the release act on it. free_gl
 * gives up the GL objects when the context or the widget goes.
 */
#include "proofread/canvas/canvas.hh"

#include "proofread/canvas/canvas-priv.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>

namespace vorn::proofread {

namespace {

// Looks for fps as a whole word in VORN_DEBUG, in either case: "gl,FPS" matches, "fps2" does not.
// The null test comes first because regex_search cannot take a null string.
bool fps_requested()
{
    const char* debug = std::getenv("VORN_DEBUG");
    static const std::regex fps_word("\\bfps\\b", std::regex::icase);
    return debug != nullptr && std::regex_search(debug, fps_word);
}

} // namespace

Canvas::Canvas(QWidget* parent) : QOpenGLWidget(parent), _priv(std::make_unique<PRIV>(this))
{
    print("canvas ctor");
    if (fps_requested()) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, qOverload<>(&QWidget::repaint));
        timer->start(10);
        _priv->fps_on = true;
    }
}

Canvas::~Canvas()
{
    // The context still exists here; QOpenGLWidget destroys it after this body.
    if (QOpenGLContext* ctx = context())
        disconnect(ctx, nullptr, this, nullptr);
    // Must run while _priv still exists, since free_gl reads the recorded context from it. The
    // context's signals were disconnected above so that they cannot call free_gl on a
    // half-destroyed canvas.
    free_gl();
    _selection.clear();
    _path.clear();
    _cube.reset();
    _priv.reset();
}

void Canvas::free_gl()
{
    if (!_priv || _priv->context == nullptr)
        return;
    if (_priv->context != context() || !isValid()) {
        // The objects went with their context; only forget them.
        _priv->destroy();
        return;
    }
    // GL deletes act on the current context, so it is made current around destroy.
    makeCurrent();
    _priv->destroy();
    doneCurrent();
}

// Keeps only the pointer, so the model must outlive its use here. Null is allowed and gives the
// forbidden cursor; the model bit by itself requests no repaint.
void Canvas::set_model(edge_model* model)
{
    _model = model;
    _changes0 |= change::model;
    apply_changes();
}

void Canvas::set_closeup_info(const cube_info& geometry)
{
    _geometry = geometry;
    _changes0 |= change::geometry;
    apply_changes();
}

void Canvas::set_closeup_xfunc(double low, double high)
{
    _xfunc = {low, high};
    _changes0 |= change::xfunc;
    apply_changes();
}

void Canvas::set_closeup_cube(cube&& c, std::array<std::uint32_t, 3> offset)
{
    _cube = std::move(c);
    _cube_offset = offset;
    _changes0 |= change::cube;
    apply_changes();
}

void Canvas::set_current(const Position& p)
{
    _current = p;
    _changes0 |= change::current;
    apply_changes();
}

void Canvas::set_target(const Position& p)
{
    _target = p;
    _changes0 |= change::target;
    apply_changes();
}

void Canvas::set_path(std::vector<node_attr>&& path)
{
    if (path.size() == 1)
        path.clear();
    // Tested after a one-point path was cleared, so such a path over an empty one returns here too
    // and leaves no bit pending.
    if (path.empty() && _path.empty())
        return;
    std::vector<node_attr>().swap(_path);
    _path = std::move(path);
    _changes0 |= change::path;
}

void Canvas::set_selection(std::vector<SelectedNode>&& selection)
{
    _selection = std::move(selection);
    _changes0 |= change::selection;
    apply_changes();
}

void Canvas::clear_selection()
{
    if (_selection.empty())
        return;
    _selection.clear();
    _changes0 |= change::selection;
    apply_changes();
}

void Canvas::set_changed_edges(const std::vector<edge_model::edge_id>& edges)
{
    _priv->drop_edges(edges);
    _changes0 |= change::model_changed;
    apply_changes();
}

void Canvas::set_scale_factor(int factor)
{
    if (factor == _scale_factor)
        return;
    _scale_factor = factor;
    _changes0 |= change::scale_factor;
    apply_changes();
}

void Canvas::set_slice_mode(bool on)
{
    _slice_mode = on;
    _changes0 |= change::slice_mode;
    apply_changes();
}

void Canvas::set_slice_pars(std::uint32_t shown, std::uint32_t total)
{
    _shown_slices = shown;
    _total_slices = total;
    _changes0 |= change::slice_pars;
    apply_changes();
}

void Canvas::set_radius(double radius)
{
    _radius = radius;
    _changes0 |= change::radius;
    apply_changes();
}

void Canvas::set_data_only(bool on)
{
    _data_only = on;
    _changes0 |= change::data_only;
    apply_changes();
}

// Takes the pending bits and clears them at once, so a second call without new changes does
// nothing. The order of the blocks matters: the limits come before the radius clamp and the
// matrices, because a direction change runs all three.
void Canvas::apply_changes()
{
    PRIV& p = *_priv;
    const std::uint32_t bits = std::exchange(_changes0, 0);
    p.paint_bits |= bits;
    bool repaint = false;
    if (bits & change::slice_mode) {
        if (_slice_mode)
            p.slice_pos = 0;
        repaint = true;
    } else {
        repaint = (bits & change::data_only) != 0;
    }
    if (bits & change::slice_position) {
        // Capping at the int32 maximum keeps the cast and the negation in range. With 480 slices
        // the position stays within -480 to 480.
        const auto total = std::int32_t(std::min<std::uint32_t>(
            _total_slices, std::uint32_t(std::numeric_limits<std::int32_t>::max())));
        p.slice_pos = std::clamp(p.slice_pos, -total, total);
    }
    if (bits & (change::direction | change::geometry)) {
        const auto& res = _geometry.xform.resolution;
        p.min_voxel = std::min({res[0], res[1], res[2]});
        // The bound is three times the longest cube edge, size times resolution: sizes of 128 at
        // resolutions 10, 10 and 25 give 3 * 128 * 25 = 9600.
        double extent = 0;
        for (int i = 0; i < 3; ++i)
            extent = std::max(extent, 3.0 * _geometry.cube_sizes[std::size_t(i)] * res[i]);
        // Without a cube size the geometry gives no bound; a radius of 0 would make the view
        // matrices singular.
        p.max_extent = extent > 0 ? extent : std::numeric_limits<double>::infinity();
        repaint = true;
    }
    // Keeps the radius between 64 smallest voxels and max_extent before the matrices are updated:
    // with a smallest voxel of 10 and a bound of 9600, a radius of 500 becomes 640.
    if (bits & (change::scale_factor | change::radius | change::direction | change::screen)) {
        if (_radius > p.max_extent)
            _radius = p.max_extent;
        else if (_radius < 64 * p.min_voxel)
            _radius = 64 * p.min_voxel;
        p.update_matrices();
        repaint = true;
    }
    if (bits & change::current) {
        p.ray = {};
        repaint = true;
    }
    if ((bits & (change::current | change::cube)) && _cube) {
        p.update_cube_matrix();
        repaint = true;
    }
    // The mask covers xfunc, model_changed, target, path, radius, slice_position, selection and
    // overlay. Other bits lead to a repaint only if a block above asked for it.
    constexpr std::uint32_t repaint_bits = 0x11154 | 0x60000;
    bool request = false;
    if ((bits & repaint_bits) && !(bits & change::model)) {
        request = true;
    } else if (bits & change::model) {
        setCursor(_model ? Qt::CrossCursor : Qt::ForbiddenCursor);
        request = (bits & repaint_bits) || repaint;
    } else {
        request = repaint;
    }
    if (request) {
        ++_repaints;
        update();
    }
}

void Canvas::handle_screen_changed(QScreen* screen)
{
    // clang-format off
    vorn_assert(_changes0==0);
    // clang-format on
    _priv->paint_bits |= change::screen;
    if (screen)
        _priv->ratio = screen->devicePixelRatio();
    update();
}

void Canvas::initializeGL()
{
    std::error_code code;
    try {
        _priv->initialize();
        _init_error.clear();
    } catch (const std::system_error& e) {
        code = e.code();
        _init_error = e.what();
    } catch (const std::exception& e) {
        // Anything else out of a Qt virtual would end the process; the window shows the text.
        code = std::make_error_code(std::errc::not_supported);
        _init_error = e.what();
    }
    // A failure drops whatever initialize had created. A second exception from that cleanup is
    // only printed, so ready is still emitted with the first error.
    if (code) {
        print("canvas init: ", _init_error);
        try {
            _priv->destroy();
        } catch (const std::exception& e) {
            print("canvas init cleanup: ", e.what());
        }
    } else {
        if (QOpenGLContext* ctx = context())
            connect(ctx, &QOpenGLContext::aboutToBeDestroyed, this, &Canvas::free_gl,
                    Qt::DirectConnection);
        // initializeGL can run again after the widget moves to another top-level window; the
        // unique connection prevents a second screenChanged link to the same window.
        QWidget* native = nativeParentWidget();
        if (native && native->windowHandle())
            connect(native->windowHandle(), &QWindow::screenChanged, this,
                    &Canvas::handle_screen_changed, Qt::UniqueConnection);
    }
    emit ready(code);
}

void Canvas::resizeGL(int w, int h)
{
    PRIV& p = *_priv;
    p.widget_w = w;
    p.widget_h = h;
    if (!p.initialised)
        return;
    try {
        p.resize_framebuffers();
        p.update_matrices();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canvas resize failed: %s\n", e.what());
    }
}

void Canvas::paintGL()
{
    try {
        _priv->paint();
    } catch (const std::exception& e) {
        // A failing GL call skips this frame; the next frames draw again.
        std::fprintf(stderr, "canvas frame skipped: %s\n", e.what());
    }
}

void Canvas::mousePressEvent(QMouseEvent* event)
{
    PRIV& p = *_priv;
    // The comparisons are exact: left together with another held button gives mode 4, which
    // neither rotates nor selects, and Alt with a second modifier falls through to rotation.
    const auto buttons = event->buttons();
    if (buttons == Qt::RightButton)
        return;
    const QPoint pt = event->localPos().toPoint();
    p.moved = false;
    p.press = p.last = pt;
    if (buttons != Qt::LeftButton) {
        p.mode = 4;
        return;
    }
    if (event->modifiers() == Qt::AltModifier) {
        p.mode = 1;
        return;
    }
    p.mode = 2;
    // Freezes the camera as it was at the press; each rotating move overwrites _up and _eye, while
    // these keep the start of the drag.
    p.press_inv = (p.proj * p.view).inverted();
    p.press_up = QVector3D(float(_up[0]), float(_up[1]), float(_up[2]));
    p.press_eye = QVector3D(float(_eye[0]), float(_eye[1]), float(_eye[2]));
}

void Canvas::mouseMoveEvent(QMouseEvent* event)
{
    PRIV& p = *_priv;
    const QPoint pt = event->localPos().toPoint();
    if (pt == p.last) {
        apply_changes();
        return;
    }
    p.last = pt;
    p.moved = true;
    const int r = p.device_ratio();
    try {
        if (p.mode == 1 && _model) {
            // Widget coordinates become device pixels: (100, 50) at ratio 2 gives (200, 100).
            p.update_rubber_band(p.press.x() * r, p.press.y() * r, pt.x() * r, pt.y() * r);
            _changes0 |= change::overlay;
            apply_changes();
        } else if (p.mode == 2) {
            std::tie(_up, _eye) = p.drag_rotation();
            _changes0 |= change::direction;
            apply_changes();
        } else if (p.mode != 0) {
            apply_changes();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canvas mouse move: %s\n", e.what());
    }
}

void Canvas::mouseReleaseEvent(QMouseEvent* event)
{
    PRIV& p = *_priv;
    // buttons() holds what is still down after the release; with just the right button left, the
    // gesture goes on.
    if (event->buttons() == Qt::RightButton)
        return;
    const QPoint pt = event->localPos().toPoint();
    const int r = p.device_ratio();
    try {
        // A drag in mode 1 selects, a click in mode 2 picks and a click in mode 1 clears the
        // selection. A drag that returns to its start still counts as a drag.
        if (p.moved) {
            if (p.mode == 1 && _model &&
                p.select_rect(p.press.x() * r, p.press.y() * r, pt.x() * r, pt.y() * r,
                              _selection)) {
                _changes0 |= change::selection;
                emit selection_changed();
            }
        } else if (_model) {
            if (p.mode == 2) {
                if (p.pick(pt.x() * r, pt.y() * r, _pick))
                    emit pick_changed();
            } else if (p.mode == 1 && !_selection.empty()) {
                _selection.clear();
                _changes0 |= change::selection;
                emit selection_changed();
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "canvas mouse release: %s\n", e.what());
    }
    // Stands outside the try, so a failed pick or selection also ends the gesture.
    p.mode = 0;
}

void Canvas::wheelEvent(QWheelEvent* event)
{
    if (!_model)
        return;
    const double d = event->angleDelta().y() / 120.0;
    if (_slice_mode) {
        // A delta of 120 makes d 1. At radius 100 the step of 0.01 is raised to one whole slice,
        // while a zero delta stays zero; apply_changes then clamps the position.
        double step = d / _radius;
        if (step > 0)
            step = std::max(step, 1.0);
        else if (step < 0)
            step = std::min(step, -1.0);
        _priv->slice_pos = std::int32_t(_priv->slice_pos + step);
        _changes0 |= change::slice_position;
    } else {
        // A d of 1 takes radius 100 to 96, and -1 takes it to about 104.2; apply_changes enforces
        // the limits.
        _radius *= std::pow(0.96, d);
        _changes0 |= change::radius;
    }
    apply_changes();
}

} // namespace vorn::proofread
