// Fibers: straight-line functions that wait for futures without blocking a thread.
//
// vorn::fiber(ex, fn) runs fn(vorn::fiber_ctx&) on a stack of its own (a Boost.Context
// continuation). The fiber starts on the calling thread, moves at once onto the io_context of
// ex and continues on its thread; every fiber_ctx::await suspends it until the future's result
// is there and resumes it on that executor. The function's result (or exception) goes into the
// future that vorn::fiber returns.
//
// A fiber whose queued resumption is discarded (its io_context is destroyed) is unwound with
// Boost.Context's forced-unwind exception: its destructors run and its own future reports
// vorn::broken_promise. Code inside a fiber must let that exception pass: a catch (...) there
// has to rethrow it. If a wait's result arrives after the fiber's context has shut down, the
// fiber is left suspended (running its destructors on the producer's thread would touch the
// context that is going away).
#pragma once

#include "vorn/asio.hh"
#include "vorn/assert.hh"
#include "vorn/detail/fiber-switch.hh"
#include "vorn/future.hh"
#include "vorn/likely.hh"
#include "vorn/print.hh"

#include <boost/context/continuation.hpp>
#include <exception>
#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorn {

class fiber_ctx;

namespace fiber_PRIV {

template <class T>
struct wait_slot : slot_base {
    explicit wait_slot(record* r) noexcept : slot_base(r) {}
    likely<T> result{std::error_code(0, std::system_category())};
};

// The continuation with which a fiber waits for a future: stores the result in the fiber's wait
// slot and resumes the fiber.
template <class T>
class handler {
public:
    explicit handler(wait_slot<T>& slot) noexcept : _slot(&slot) {}
    handler(handler&& o) noexcept : _slot(std::exchange(o._slot, nullptr)) {}
    handler& operator=(handler&&) = delete;
    ~handler()
    {
        if (_slot) {
            wait_slot<T>* s = std::exchange(_slot, nullptr);
            s->result = likely<T>(future_PRIV::make_broken_promise());
            abandon(*s);
        }
    }

    void operator()(likely<T>&& r)
    {
        wait_slot<T>* s = std::exchange(_slot, nullptr);
        s->result = std::move(r);
        arrive(*s);
    }

    // The fiber's context has shut down: leave the fiber suspended.
    void context_closed() noexcept { _slot = nullptr; }

private:
    wait_slot<T>* _slot;
};

template <class Executor>
void post_resume(void* data, continuation&& me)
{
    auto* args = static_cast<std::pair<const Executor*, record*>*>(data);
    // Copied first: once queued, the fiber may run on and end this wait's frame.
    Executor ex = *args->first;
    future_PRIV::post_never_inline(ex, resume_handler(args->second, std::move(me)));
}

template <class Executor>
void change_executor(fiber_ctx& ctx, const Executor& ex);

struct body_base {
    virtual ~body_base() = default;
    virtual void run(fiber_ctx& ctx) = 0;
};

template <class Fn, class R>
struct body final : body_base {
    template <class F>
    explicit body(F&& f) : fn(std::forward<F>(f))
    {
    }
    void run(fiber_ctx& ctx) override
    {
        std::exception_ptr error;
        try {
            p.set(std::invoke(fn, ctx));
            return;
        } catch (const boost::context::detail::forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        // Handed over once the handler has ended (see post_job).
        p.set_error(std::move(error));
    }
    Fn fn;
    promise<R> p;
};

// The fiber's entry, in the core library, builds and ends the fiber_ctx through this.
struct ctx_access;

// Starts the fiber (taking over b) and returns once it has suspended or ended.
void start(boost::asio::io_context::executor_type ex, body_base* b);

} // namespace fiber_PRIV

class fiber_ctx {
public:
    using executor_type = boost::asio::io_context::executor_type;

    fiber_ctx(const fiber_ctx&) = delete;
    fiber_ctx& operator=(const fiber_ctx&) = delete;

    // The io_context executor the fiber's waits resume on.
    const executor_type& get_executor() const noexcept { return _ex; }

    // Suspends the fiber until the future's result is there and returns the value. A stored
    // error code is thrown as std::system_error, a stored exception is rethrown.
    template <class T>
    T await(future<T> f)
    {
        likely<T> r = wait(std::move(f));
        if (!r)
            throw std::system_error(r.error());
        return std::move(r).get();
    }

    // As above, but a stored error code goes into ec (cleared on success) and a
    // default-constructed value is returned; a stored exception is still rethrown.
    template <class T>
    T await(future<T> f, std::error_code& ec)
    {
        likely<T> r = wait(std::move(f));
        if (!r) {
            ec = r.error();
            return T{};
        }
        ec.clear();
        return std::move(r).get();
    }

private:
    friend struct fiber_PRIV::ctx_access;
    template <class Executor>
    friend void fiber_PRIV::change_executor(fiber_ctx&, const Executor&);

    fiber_ctx(executor_type ex, fiber_PRIV::continuation&& resumer,
              fiber_PRIV::record* rec) noexcept
        : _ex(ex), _resumer(std::move(resumer)), _rec(rec)
    {
    }

    template <class T>
    likely<T> wait(future<T>&& f)
    {
        vorn_assert(f._st != nullptr);
        fiber_PRIV::wait_slot<T> slot(_rec);
        future_PRIV::state<T>* st = std::exchange(f._st, nullptr);
        if (st->is_ready()) {
            // The result is already there: take it without suspending.
            slot.result = std::move(st->result());
            st->drop_future();
        } else {
            future_PRIV::attach(st, _ex, fiber_PRIV::handler<T>(slot));
            if (slot.arrival.fetch_add(1) == 0)
                _resumer = fiber_PRIV::park(_rec, std::move(_resumer), slot);
        }
        // A result that was there already (or that raced the wait) leaves the fiber where it
        // was; a wait always continues on the fiber's own executor.
        if (!_ex.running_in_this_thread())
            fiber_PRIV::change_executor(*this, _ex);
        return std::move(slot.result);
    }

    executor_type _ex;
    fiber_PRIV::continuation _resumer; // whoever resumed the fiber last
    fiber_PRIV::record* _rec;
};

namespace fiber_PRIV {

// Moves the running fiber onto ex: it is queued there and continues on ex's thread. Nothing
// happens if the fiber already runs there.
template <class Executor>
void change_executor(fiber_ctx& ctx, const Executor& ex)
{
    if (ex.running_in_this_thread()) {
        print("no thread switch");
        return;
    }
    std::pair<const Executor*, record*> args{&ex, ctx._rec};
    ctx._resumer = leave(ctx._rec, std::move(ctx._resumer), &post_resume<Executor>, &args);
    vorn_assert(ex.running_in_this_thread());
}

} // namespace fiber_PRIV

// Starts fn(fiber_ctx&) as a fiber on ex; the future receives its result.
template <class Fn>
auto fiber(boost::asio::io_context::executor_type ex, Fn&& fn)
{
    using F = std::decay_t<Fn>;
    using R = std::decay_t<std::invoke_result_t<F&, fiber_ctx&>>;
    static_assert(!std::is_void_v<R>, "a fiber's function returns its result");
    auto* b = new fiber_PRIV::body<F, R>(std::forward<Fn>(fn));
    future<R> f = b->p.get_future();
    fiber_PRIV::start(ex, b);
    return f;
}

} // namespace vorn
