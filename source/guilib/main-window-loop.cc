/*
 * Shows the window, if any, runs the event loop, and then deletes the window unless something else
 * already has.
 */
#include "vorn/gui/main-window-loop.hh"

#include "vorn/gui/application"

#include <QPointer>
#include <QWidget>

namespace vorn {

int exec_main_window(QWidget* window)
{
    vorn_assert(Application::_instance);
    QPointer<QWidget> held = window;
    struct drop_window {
        QPointer<QWidget>& w;
        ~drop_window() { delete w.data(); }
    } drop{held};
    if (held)
        held->show();
    return Application::_instance->exec();
}

} // namespace vorn
