// The bridge between Asio-style executors and the GLib main loop that runs vorn-show's GUI.
//
// gtk::MainContext is an Asio execution context over a GLib main context; its executor runs a
// function on the main loop: inline when the calling thread owns the main context (unless the
// executor was required never to block), else queued as an idle source of default priority. An
// exception that escapes such a function is kept (the first one only) and the application is
// asked to quit, so no C++ exception ever unwinds through a GLib frame.
#pragma once

#include "vorn/asio.hh"

#include <exception>
#include <gio/gio.h>
#include <glib-object.h>
#include <memory>
#include <mutex>
#include <utility>

namespace gtk {

// Takes ownership of a freshly created object: a floating reference is sunk, a normal one kept.
template <class T>
T* ref_sink(T* obj)
{
    if (obj && G_IS_INITIALLY_UNOWNED(obj))
        g_object_ref_sink(obj);
    return obj;
}

class MainContext : public boost::asio::execution_context {
public:
    template <bool Never, bool Tracked>
    class executor_base;
    using executor_type = executor_base<false, false>;

    // Neither pointer is owned.
    MainContext(GMainContext* ctx, GApplication* app) : _ctx(ctx), _app(app) {}
    ~MainContext()
    {
        shutdown();
        destroy();
    }

    // The executor the program hands out: possibly blocking, untracked.
    executor_type get_executor() noexcept;

    GMainContext* main_context() const noexcept { return _ctx; }
    GApplication* application() const noexcept { return _app; }

    // Called inside a catch handler: keeps the current exception unless one is kept already, and
    // asks the application to quit.
    void on_exception() noexcept;
    std::exception_ptr first_exception() const;

    // Queues fn to run once on the main loop, whichever thread calls.
    template <class Fn>
    void post(Fn&& fn)
    {
        attach(std::make_unique<box_fn<std::decay_t<Fn>>>(std::forward<Fn>(fn)));
    }

private:
    struct box_base {
        virtual ~box_base() = default;
        virtual void run() = 0;
    };
    template <class Fn>
    struct box_fn final : box_base {
        explicit box_fn(Fn&& f) : fn(std::move(f)) {}
        explicit box_fn(const Fn& f) : fn(f) {}
        void run() override { fn(); }
        Fn fn;
    };
    // The idle box: the source owns it from its attachment on; the function is taken out when it
    // runs, and destroyed uncalled by idle_free when the source goes first.
    struct idle_box {
        MainContext* owner;
        std::unique_ptr<box_base> fn;
    };

    void attach(std::unique_ptr<box_base> fn);
    static gboolean idle_run(gpointer data);
    static void idle_free(gpointer data);

    GMainContext* _ctx;
    GApplication* _app;
    mutable std::mutex _mutex; // guards _first against a reader on another thread
    std::exception_ptr _first;
};

template <bool Never, bool Tracked>
class MainContext::executor_base {
public:
    explicit executor_base(MainContext* ctx) noexcept : _ctx(ctx) { ref(); }
    executor_base(const executor_base& o) noexcept : _ctx(o._ctx) { ref(); }
    executor_base(executor_base&& o) noexcept : _ctx(o._ctx)
    {
        if constexpr (Tracked)
            o._ctx = nullptr; // the reference moves with the pointer
    }
    executor_base& operator=(const executor_base& o) noexcept
    {
        if (this != &o) {
            unref();
            _ctx = o._ctx;
            ref();
        }
        return *this;
    }
    executor_base& operator=(executor_base&& o) noexcept
    {
        if (this != &o) {
            unref();
            _ctx = o._ctx;
            if constexpr (Tracked)
                o._ctx = nullptr;
        }
        return *this;
    }
    ~executor_base() { unref(); }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept
    {
        return *_ctx;
    }
    static constexpr auto query(boost::asio::execution::blocking_t) noexcept
    {
        if constexpr (Never)
            return boost::asio::execution::blocking.never;
        else
            return boost::asio::execution::blocking.possibly;
    }
    static constexpr auto query(boost::asio::execution::outstanding_work_t) noexcept
    {
        if constexpr (Tracked)
            return boost::asio::execution::outstanding_work.tracked;
        else
            return boost::asio::execution::outstanding_work.untracked;
    }

    executor_base<true, Tracked> require(boost::asio::execution::blocking_t::never_t) const
    {
        return executor_base<true, Tracked>(_ctx);
    }
    executor_base<false, Tracked> require(boost::asio::execution::blocking_t::possibly_t) const
    {
        return executor_base<false, Tracked>(_ctx);
    }
    executor_base<Never, true> require(boost::asio::execution::outstanding_work_t::tracked_t) const
    {
        return executor_base<Never, true>(_ctx);
    }
    executor_base<Never, false>
    require(boost::asio::execution::outstanding_work_t::untracked_t) const
    {
        return executor_base<Never, false>(_ctx);
    }
    executor_base require(boost::asio::execution::relationship_t::fork_t) const { return *this; }
    executor_base require(boost::asio::execution::relationship_t::continuation_t) const
    {
        return *this;
    }

    template <bool N2, bool T2>
    bool operator==(const executor_base<N2, T2>& o) const noexcept
    {
        return _ctx == o.context();
    }
    template <bool N2, bool T2>
    bool operator!=(const executor_base<N2, T2>& o) const noexcept
    {
        return _ctx != o.context();
    }

    template <class Fn>
    void execute(Fn&& fn) const
    {
        if constexpr (!Never) {
            if (g_main_context_is_owner(_ctx->_ctx)) {
                std::decay_t<Fn> f(std::forward<Fn>(fn));
                try {
                    f();
                } catch (...) {
                    _ctx->on_exception();
                }
                return;
            }
        }
        _ctx->post(std::forward<Fn>(fn));
    }

    MainContext* context() const noexcept { return _ctx; }

private:
    void ref() const noexcept
    {
        if constexpr (Tracked)
            if (_ctx && _ctx->_app)
                g_object_ref(_ctx->_app);
    }
    void unref() const noexcept
    {
        if constexpr (Tracked)
            if (_ctx && _ctx->_app)
                g_object_unref(_ctx->_app);
    }

    MainContext* _ctx;
};

inline MainContext::executor_type MainContext::get_executor() noexcept
{
    return executor_type(this);
}

} // namespace gtk
