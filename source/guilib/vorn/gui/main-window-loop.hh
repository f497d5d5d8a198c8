// Running the Qt loop of a program around its main window.
#pragma once

class QWidget;

namespace vorn {

// Shows window (when not null) and runs the held application's Qt loop, returning its result.
// A window still alive when the loop returns, or throws, is deleted then: no widget may outlive
// the application, which the caller's guard may destroy next.
int exec_main_window(QWidget* window);

} // namespace vorn
