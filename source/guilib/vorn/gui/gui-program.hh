// The GUI flavour of the core's program interface: a loadable program module whose run shows
// the program's main window under the library's application object.
#pragma once

#include "vorn/plugin-loader.hh"

class QWidget;

namespace vorn {

class GuiProgram : public Program {
public:
    GuiProgram();
    ~GuiProgram() override;

    // Holds the application (creating it when nobody holds it yet), shows the main window, runs
    // the Qt loop and returns its result. A main window still alive when the loop returns is
    // deleted before the application is released.
    virtual int run(int argc, char** argv);

    // The program's main window, created on the application's GUI thread; called by run.
    virtual QWidget* main_window(int argc, char** argv) = 0;
};

} // namespace vorn
