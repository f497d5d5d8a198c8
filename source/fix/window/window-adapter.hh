// The session's way back into the editor's window: the base class of
// SessionImpl<Window::Adapter, OpenGLFunctions>. Every call is made on the GUI thread.
#pragma once

#include "fix/session-impl/canvas-widget.hh"
#include "fix/window/window.hh"
#include "vorn/edge-model.hh"

#include <QAction>
#include <QPointer>
#include <QProgressBar>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::fix {

// Turns the session's UTF-8 text into QString and, as a nested class, reaches the window's private
// widgets. The calls that touch the window use _window unchecked, so set_window has to come first.
class Window::Adapter {
public:
    using window_type = Window;

    // Sets the raw pointer and the guard together, so that window_alive speaks about the window
    // the other calls use.
    void set_window(Window* w)
    {
        _window = w;
        _guard = w;
    }
    // False before set_window and again once the window is destroyed. The raw _window keeps its
    // old value then, so ask this before a call that may come late.
    bool window_alive() const { return !_guard.isNull(); }

    void critical_error(std::string_view message, std::string_view info, std::string_view detail)
    {
        _window->show_critical_error(qs(message), qs(info), qs(detail));
    }
    void canvas_init_failed(std::string_view detail)
    {
        critical_error("Unable to initialize canvas.", "", detail);
    }
    void show_message(std::string_view text);
    void ask_password(std::string_view account, std::string_view message)
    {
        _window->ask_password(qs(account), qs(message));
    }
    void ask_retry(std::string_view message, std::string_view info, std::string_view detail);

    void set_title(std::string_view text) { _window->setWindowTitle(qs(text)); }
    void set_property(const char* label, std::string_view text);
    void set_channel_list(bool closeup, const std::vector<std::pair<std::string, unsigned>>& items,
                          int current);
    void set_frame_enabled(bool closeup, bool on);
    void reset_neuron_list();
    void set_xfunc(bool closeup, const std::array<double, 4>* state);
    void set_xfunc_master(bool closeup);
    void open_login_dialog() { _window->open_login_dialog(); }
    void set_pos_info(std::string_view text);
    void set_model_stats(std::string_view text);
    void append_model_stats(std::string_view text);
    void set_details_enabled(bool on);
    std::array<double, 4> range_state(bool closeup) const;
    void set_range(bool closeup, const std::array<double, 4>* state);
    void follow_range(bool closeup);
    void apply_neuron_update(const edge_model::updater& update);

    Ui::Window& ui() { return _window->_ui; }
    Canvas* canvas() { return _window->_ui.canvas; }
    void status_icon(const char* name);
    QProgressBar* progress_bar() { return _window->_progress; }

    int neuron_rows() const;
    node_id neuron_row_id(int row) const;
    void select_neuron_row(int row);

private:
    // The length is passed on, so the view need not end in a zero byte. An empty view gives an
    // empty QString, which show_critical_error takes as no text.
    static QString qs(std::string_view s)
    {
        return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
    }

    Window* _window = nullptr;
    // Becomes null by itself when the window is destroyed, as happens through deleteLater after
    // closing.
    QPointer<Window> _guard;
};

} // namespace vorn::fix
