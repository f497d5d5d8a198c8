// vorn::show::Session: everything the main window shows and does, shared by the window and by
// every job and continuation still pending. It refers to the window only weakly.
#pragma once

#include "show/color-script.hh"
#include "show/context.hh"
#include "show/display.hh"
#include "show/graph.hh"
#include "show/playback.hh"
#include "show/session-args.hh"

#include <array>
#include <exception>
#include <gtk/gtk.h>
#include <memory>
#include <string>

namespace vorn::show {

struct _MainWindow;

class Session : public std::enable_shared_from_this<Session> {
public:
    using mode_helper_script = vorn::show::mode_helper_script;

    Session(Context& ctx, SessionArgs&& args);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Called once by the window when it is constructed: subtitle, initial mode, and the load.
    void start(_MainWindow* win);

    // Pool jobs. load_data reads the files (or the archive) and prepares the display data;
    // rebuild_display prepares it anew for the current mode.
    void load_data();
    void load_swc();
    void rebuild_display();
    void prepare();

    // Runs job(*this) on the thread pool, then cont(*this, error) on the GUI thread, where error
    // holds what the job threw (or is empty). The Session stays alive until cont has run.
    template <class Job, class Cont>
    void post_job(Job job, Cont cont);

    // GUI thread.
    void change_mode(_MainWindow* win, const char* mode);
    void set_mode_script(_MainWindow* win, const std::string& path);
    void set_hide_graph(_MainWindow* win, bool hidden);
    void jump_frame(_MainWindow* win, std::uint32_t n);
    void jump_request(_MainWindow* win, const char* text);
    void show_node_info(_MainWindow* win, std::int64_t id);
    static std::string commit_info_markup(std::uint32_t n, const std::vector<commit_info>& infos);

    // The window, or null once it is gone; a reference the caller drops with g_object_unref.
    _MainWindow* window() const;

    std::shared_ptr<Context> _ctx;
    SessionArgs _args;
    GWeakRef _window;

    bool _hide_graph = false;
    std::array<double, 2> _xfunc{0, 1};
    std::string _mode;
    std::string _user = ".all";
    // Set while a load, mode change or jump runs: one data job at a time.
    bool _busy = false;
    std::uint32_t _data_jobs = 0; // the number of data jobs started

    NodeMap _nodes;
    std::uint32_t _loops = 0;
    std::array<double, 3> _center{};
    std::array<double, 2> _extent{1, 1e-4};
    DisplayData _data;
    ColorTable _colors;
    bool _data_ready = false;
    bool _data_changed = false;

    std::shared_ptr<mode_helper_script> _mod_s;
    std::unique_ptr<playback_helper> _playback;

private:
    void set_busy(_MainWindow* win, bool busy);
    void data_loaded(_MainWindow* win, std::exception_ptr err);
    void mode_changed(_MainWindow* win, std::exception_ptr err);
    // A warning dialog over the window with the message and the failure's text.
    void show_failure(_MainWindow* win, const char* what, std::exception_ptr err);
};

template <class Job, class Cont>
void Session::post_job(Job job, Cont cont)
{
    boost::asio::post(_ctx->thread_pool(), [self = shared_from_this(), job = std::move(job),
                                            cont = std::move(cont)]() mutable {
        std::exception_ptr err;
        try {
            job(*self);
        } catch (...) {
            err = std::current_exception();
        }
        gtk::MainContext& mc = self->_ctx->main_context();
        try {
            mc.post([self = std::move(self), cont = std::move(cont), err]() mutable {
                cont(*self, err);
            });
        } catch (...) {
            // Out of memory for the hand-over: the continuation is dropped with the job.
        }
    });
}

} // namespace vorn::show
