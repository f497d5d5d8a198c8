/*
 * Runs a GUI program: the guard outlives the event loop, whose exit code is returned.
 */
#include "vorn/gui/gui-program.hh"

#include "vorn/gui/application"
#include "vorn/gui/main-window-loop.hh"

namespace vorn {

GuiProgram::GuiProgram() = default;

GuiProgram::~GuiProgram() = default;

int GuiProgram::run(int argc, char** argv)
{
    Application::guard app;
    vorn_assert(Application::_instance);
    return exec_main_window(main_window(argc, argv));
}

} // namespace vorn
