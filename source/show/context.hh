// vorn::Context: the one process context of vorn-show, shared by the Session and its jobs.
#pragma once

#include "show/gtk.hh"
#include "vorn/asio.hh"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace vorn {

class Context : public std::enable_shared_from_this<Context> {
public:
    Context(GMainContext* ctx, GApplication* app)
        : _gtk(ctx, app), _pool(std::max(2u, std::thread::hardware_concurrency()))
    {
    }
    // The pool is joined by its owner before the last reference goes (see main).
    ~Context() { join(); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    gtk::MainContext& main_context() noexcept { return _gtk; }
    boost::asio::any_io_executor gui_executor() { return _gtk.get_executor(); }
    boost::asio::thread_pool& thread_pool() noexcept { return _pool; }
    boost::asio::io_context& io() noexcept { return _io; }

    // The main loop has ended for good: nothing posted to it runs any more.
    void set_gui_ended() noexcept { _gui_ended = true; }
    bool gui_ended() const noexcept { return _gui_ended; }

    // A batch run that failed: the program's exit status is 1 however its loop ended.
    void set_failed() noexcept { _failed = true; }
    bool failed() const noexcept { return _failed; }

    // Waits for every queued or running job of the pool; the I/O thread, were it started,
    // is released and joined first.
    void join()
    {
        _io_work.reset();
        if (_io_thread.joinable())
            _io_thread.join();
        _pool.join();
    }

private:
    gtk::MainContext _gtk;
    // Created for the core library's components that ask for one; this program never runs it.
    boost::asio::io_context _io{1};
    // At least two threads: a running script holds one for its whole run.
    boost::asio::thread_pool _pool;
    std::thread _io_thread;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        _io_work;
    std::atomic<bool> _failed{false};
    std::atomic<bool> _gui_ended{false};
};

} // namespace vorn
