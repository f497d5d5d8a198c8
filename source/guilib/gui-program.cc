#include "vorn/gui/gui-program.hh"

#include "vorn/gui/application"

#include <QPointer>
#include <QWidget>

namespace vorn {

GuiProgram::GuiProgram() = default;

GuiProgram::~GuiProgram() = default;

int GuiProgram::run(int argc, char** argv)
{
    Application::guard app;
    vorn_assert(Application::_instance);
    QPointer<QWidget> window = main_window(argc, argv);
    // Widgets must not outlive the application that the guard may destroy.
    struct drop_window {
        QPointer<QWidget>& w;
        ~drop_window() { delete w.data(); }
    } drop{window};
    if (window)
        window->show();
    return Application::_instance->exec();
}

} // namespace vorn
