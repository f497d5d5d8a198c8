/*
 * Hands Qt's GL and input events to the bound Session, with sizes scaled by the pixel ratio and
 * mouse positions left in widget units. Bind the session before Qt first calls initializeGL,
 * because the session's own GL setup runs from there. While none is bound, the handlers drop their
 * events.
 */
#include "fix/session-impl/canvas-widget.hh"

#include "vorn/print.hh"

#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

namespace vorn::fix {

Canvas::Canvas(QWidget* parent) : QOpenGLWidget(parent)
{
    print("canvas ctor");
}

Canvas::~Canvas()
{
    if (_session) {
        // Outside the GL callbacks the context is not current, and the session's GL cleanup needs
        // it. _keep is released only afterwards, as _session points to the same object.
        makeCurrent();
        _session->deinitializeGL();
        doneCurrent();
    }
    _keep.reset();
}

void Canvas::set_session(Session* session)
{
    _keep = session->shared_from_this();
    _session = session;
}

void Canvas::initializeGL()
{
    if (!_session)
        return;
    const int r = ratio();
    _session->initializeGL(r, r * width(), r * height());
    QWidget* native = nativeParentWidget();
    print("par: ", static_cast<const void*>(native));
    // Qt can run initializeGL again after a move to another top-level window; the unique
    // connection prevents doubled slot calls.
    if (native && native->windowHandle())
        connect(native->windowHandle(), &QWindow::screenChanged, this,
                &Canvas::handle_screen_changed, Qt::UniqueConnection);
}

void Canvas::resizeGL(int w, int h)
{
    if (_session)
        _session->resizeGL(w * ratio(), h * ratio());
}

void Canvas::paintGL()
{
    if (_session)
        _session->paintGL();
}

void Canvas::mousePressEvent(QMouseEvent* event)
{
    if (!_session || event->button() == Qt::RightButton)
        return;
    // Any other button that gets here, such as the middle one, is passed as 0.
    const int left = event->button() == Qt::LeftButton ? 1 : 0;
    const auto m = event->modifiers();
    _session->mousePressEvent(left, event->localPos().x(), event->localPos().y(),
                              (m & Qt::ShiftModifier) ? 1 : 0, (m & Qt::ControlModifier) ? 1 : 0,
                              (m & Qt::AltModifier) ? 1 : 0);
}

void Canvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (_session)
        _session->mouseReleaseEvent(0, event->localPos().x(), event->localPos().y());
}

void Canvas::mouseMoveEvent(QMouseEvent* event)
{
    if (_session)
        _session->mouseMoveEvent(event->localPos().x(), event->localPos().y());
}

void Canvas::wheelEvent(QWheelEvent* event)
{
    // Qt reports eighths of a degree, 120 for a usual notch; finer devices give fractions, such as
    // 30 for 0.25.
    if (_session)
        _session->wheelEvent(event->angleDelta().y() / 120.0);
}

void Canvas::handle_screen_changed(QScreen* screen)
{
    if (_session && screen)
        _session->handle_screen_changed(int(screen->devicePixelRatio()));
}

} // namespace vorn::fix
