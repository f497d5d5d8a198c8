// The editor's drawing surface: a QOpenGLWidget without GL state of its own that forwards every
// GL and input callback to the editing session.
#pragma once

#include "fix/session-impl/session.hh"

#include <QOpenGLWidget>
#include <memory>

class QScreen;

namespace vorn::fix {

class Canvas : public QOpenGLWidget {
    Q_OBJECT
public:
    explicit Canvas(QWidget* parent = nullptr);
    ~Canvas() override;

    // Binds the session; it must be owned by a shared pointer (else std::bad_weak_ptr).
    void set_session(Session* session);

public slots:
    void handle_screen_changed(QScreen* screen);

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    int ratio() const { return int(devicePixelRatioF()); }

    Session* _session{};
    std::shared_ptr<Session> _keep;
};

} // namespace vorn::fix
