// MainWindow: vorn-show's one window, a GtkApplicationWindow built from the template
// "ui/window.ui" of the resource bundle.
#pragma once

#include <gtk/gtk.h>
#include <memory>

namespace vorn::show {

class Session;

struct _MainWindow {
    GtkApplicationWindow parent;
    GtkHeaderBar* header_bar;
    GtkGLArea* canvas;
    GtkSpinner* spinner;
    GtkSpinner* spinner_img;
    GtkScale* xfunc_min;
    GtkScale* xfunc_max;
    GtkLabel* node_info;
    GtkPaned* paned;
    GtkComboBox* select_mode;
    GtkEntry* frame_entry;
    GtkButton* btn_next_frame;
    GtkListStore* display_modes;
    GtkComboBox* user_filter;
    GtkListStore* users_list;
    GtkLabel* commit_info;
    GtkStatusbar* statusbar;
    int width, height; // the size last seen by "size-allocate"
    GtkGesture* drag;
    GtkGesture* press;
    std::shared_ptr<Session> session;
    // Not in the template's table: the script chooser and the playback buttons that a busy
    // Session makes insensitive together with the controls above.
    GtkWidget* mode_script;
    GtkWidget* btn_jump_begin;
    GtkWidget* btn_jump_to;
};

struct _MainWindowClass {
    GtkApplicationWindowClass parent_class;
};

GType window_get_type();

// A strong reference to the window taken from the Session's weak one (null when it has gone),
// dropped at the end of the scope.
struct window_ref {
    _MainWindow* win;
    explicit window_ref(_MainWindow* w) noexcept : win(w) {}
    window_ref(const window_ref&) = delete;
    window_ref& operator=(const window_ref&) = delete;
    ~window_ref()
    {
        if (win)
            g_object_unref(win);
    }
};

// The handlers of select_mode and user_filter, by address so that they can be blocked.
extern "C" void vorn_show_select_mode_changed(GtkComboBox* combo, _MainWindow* win);
extern "C" void vorn_show_user_filter_changed(GtkComboBox* combo, _MainWindow* win);

// Registers the compiled-in resource bundle (once; safe to call again).
void register_resources();

// Runs fn() and keeps any exception from unwinding into GTK: it goes to the main-context
// executor's exception slot, which asks the application to quit.
void report_handler_exception(_MainWindow* win) noexcept; // inside a catch handler

template <class Fn>
void guarded(_MainWindow* win, Fn&& fn) noexcept
{
    try {
        fn();
    } catch (...) {
        report_handler_exception(win);
    }
}

// The Session's controls that start data jobs follow its busy flag; the playback controls stay
// insensitive outside playback mode.
void window_set_busy(_MainWindow* win, bool busy, bool playback);

// A modal warning dialog over the window with a primary and a secondary text.
void window_warning(_MainWindow* win, const char* primary, const char* secondary);

} // namespace vorn::show
