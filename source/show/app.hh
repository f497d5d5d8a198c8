// The GTK application of vorn-show: its actions, accelerators, style sheet and the one window.
#pragma once

#include "show/session-args.hh"

#include <gtk/gtk.h>

namespace vorn::show {

inline constexpr const char app_id[] = "org.vornproject.Vorn.Show";

// Runs the application on the parsed command line until its last window has closed; returns
// the status of the run, or 1 (after "fatal: " and the message on standard error) when work on
// the GUI thread failed with an exception.
int run_application(int argc, char** argv, SessionArgs args);

// The "startup" handler: application actions, accelerators and the style sheet.
void app_startup(GtkApplication* app);

// The about dialog, modal and transient for parent.
void show_about_dialog(GtkWindow* parent);

} // namespace vorn::show
