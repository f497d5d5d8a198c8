// The editing session of vorn-fix as its window and canvas see it.
//
// The window and the canvas call the session only through this interface, always on the GUI
// thread. The one implementation is SessionImpl (session-impl.hh).
#pragma once

#include "vorn/node-attr.hh"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::fix {

// What the editor needs to start a session: from the command line and the configuration files,
// or from the login dialog (then the configuration and data paths are empty).
struct SessionArgs {
    std::string config_path;
    std::string user;
    std::string password; // empty: the session asks for it
    std::string host;     // a host name or a numeric address
    std::uint16_t port{};
    std::string repo;
    std::string data_path;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // Connection and login.
    virtual void start() = 0;
    virtual void got_password(std::string&& password) = 0;
    virtual void retry_connect() = 0;

    // View settings.
    virtual void set_total_slices(int count) = 0;
    virtual void set_shown_slices(int count) = 0;
    virtual void view_slice(bool on) = 0;
    virtual void view_data_only(bool on) = 0;
    virtual void xfunc_global_changed(double low, double high) = 0;
    virtual void xfunc_closeup_changed(double low, double high) = 0;
    virtual void view_global() = 0;
    virtual void view_mixed() = 0; // the window's Closeup and Mixed actions both land here

    // Highlights and channels.
    virtual void highlight_loop() = 0;
    virtual void highlight_neuron(int direction) = 0; // -1 upstream, 0 whole, 1 downstream
    virtual void highlight_raised() = 0;
    virtual void highlight_orphan() = 0;
    virtual void select_closeup(unsigned series) = 0; // 0: no channel
    virtual void highlight_reset() = 0;
    virtual void select_global(unsigned series) = 0; // 0: no channel
    virtual void select_scale(int scale) = 0;

    // Navigation and the neuron and annotation edits.
    virtual void goto_position(std::string_view text) = 0;
    virtual void next_error() = 0;
    virtual void clear_end_state() = 0;
    virtual void resolve_error(std::string_view state) = 0;
    virtual void report_error(std::string_view state) = 0;
    virtual void raise_node() = 0;
    virtual void create_neuron(std::string&& name) = 0;
    virtual void rename_neuron(std::string&& name) = 0;
    virtual void remove_neuron() = 0;

    // Tracing edits.
    virtual void tracing_extend() = 0;
    virtual void tracing_branch() = 0;
    virtual void tracing_attach(int type) = 0;
    virtual void tracing_end() = 0;
    virtual void tracing_end_as(std::string&& state) = 0;
    virtual void tracing_delete() = 0;
    virtual void tracing_examine() = 0;

    virtual void view_refresh() = 0;
    virtual void update_details() = 0;
    virtual void select_node(node_id node) = 0;
    virtual void select_noise(std::string_view text) = 0;
    virtual void save_img(std::string&& file) = 0;
    virtual void goto_target() = 0;
    virtual void tracing_connect() = 0;

    // The canvas.
    virtual void initializeGL(int ratio, int width, int height) = 0;
    virtual void deinitializeGL() = 0;
    virtual void resizeGL(int width, int height) = 0;
    virtual void handle_screen_changed(int ratio) = 0;
    virtual void paintGL() = 0;
    virtual void mousePressEvent(int left, double x, double y, int shift, int control, int alt) = 0;
    virtual void mouseReleaseEvent(float button, double x, double y) = 0;
    virtual void mouseMoveEvent(double x, double y) = 0;
    virtual void wheelEvent(double notches) = 0;

    virtual void set_autosel_length(double length) = 0;

    virtual ~Session() = 0;

    // Filled after construction (by main or by the login dialog), before start().
    std::optional<SessionArgs> _args;
};

inline Session::~Session() = default;

} // namespace vorn::fix
