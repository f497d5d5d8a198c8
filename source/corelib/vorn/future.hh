// vorn::promise and vorn::future: a single-shot result from a producer to one continuation.
//
// The producer sets the promise once (a value, an error code or an exception); the consumer
// attaches one continuation with future::async_wait, which runs on an executor of its choice
// with the result as a vorn::likely. The continuation is always queued on that executor, never
// run inside the call that sets the promise or attaches the continuation. A promise destroyed
// without a result delivers vorn::broken_promise. If the continuation's execution context shuts
// down before the result arrives, the continuation is dropped unrun; a promise it owns is then
// broken in turn, so a chain of operations learns of it.
//
// Fibers wait for futures too (vorn/fiber.hh).
#pragma once

#include "vorn/assert.hh"
#include "vorn/detail/future-state.hh"
#include "vorn/likely.hh"
#include "vorn/mem-file.hh"

#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace vorn {

class broken_promise : public std::exception {
public:
    const char* what() const noexcept override;
};

class already_retrieved : public std::exception {
public:
    const char* what() const noexcept override;
};

class fiber_ctx;
template <class T>
class promise;

template <class T>
class future {
public:
    future() noexcept = default;
    future(future&& o) noexcept : _st(std::exchange(o._st, nullptr)) {}
    future& operator=(future&& o) noexcept
    {
        if (this != &o) {
            reset();
            _st = std::exchange(o._st, nullptr);
        }
        return *this;
    }
    future(const future&) = delete;
    future& operator=(const future&) = delete;
    // Without a continuation the result, if any, is discarded with the state.
    ~future() { reset(); }

    bool valid() const noexcept { return _st != nullptr; }

    // Consumes the future: fn(vorn::likely<T>&&) runs once on ex when the result is there.
    template <class Executor, class Fn>
    void async_wait(const Executor& ex, Fn&& fn)
    {
        vorn_assert(_st != nullptr);
        future_PRIV::attach(std::exchange(_st, nullptr), ex, std::forward<Fn>(fn));
    }

private:
    friend class promise<T>;
    friend class fiber_ctx;
    explicit future(future_PRIV::state<T>* st) noexcept : _st(st) {}
    void reset() noexcept
    {
        if (_st)
            std::exchange(_st, nullptr)->drop_future();
    }

    future_PRIV::state<T>* _st = nullptr;
};

template <class T>
class promise {
public:
    promise() : _st(new future_PRIV::state<T>) {}
    promise(promise&& o) noexcept : _st(std::exchange(o._st, nullptr)) {}
    promise& operator=(promise&& o) noexcept
    {
        if (this != &o) {
            if (_st)
                finish(future_PRIV::make_broken_promise());
            _st = std::exchange(o._st, nullptr);
        }
        return *this;
    }
    promise(const promise&) = delete;
    promise& operator=(const promise&) = delete;
    ~promise()
    {
        if (_st)
            finish(future_PRIV::make_broken_promise());
    }

    bool valid() const noexcept { return _st != nullptr; }

    // Once per promise, before the promise is handed to its operation.
    future<T> get_future()
    {
        vorn_assert(_st != nullptr);
        if (_st->_retrieved)
            future_PRIV::throw_already_retrieved();
        _st->_retrieved = true;
        // Until its first future exists only the promise holds the state, so nobody else can
        // change the reference word: the bit is set without a read-modify-write.
        _st->_refs.store(_st->_refs.load(std::memory_order_relaxed) |
                             future_PRIV::state_base::ref_future,
                         std::memory_order_release);
        return future<T>(_st);
    }

    // Each of these consumes the promise.
    void set(const T& v) { finish(v); }
    void set(T&& v) { finish(std::move(v)); }
    void set_error(const std::error_code& ec) { finish(ec); }
    void set_error(std::exception_ptr e) { finish(std::move(e)); }

private:
    template <class A>
    void finish(A&& a)
    {
        vorn_assert(_st != nullptr);
        // Stored while the promise still owns the state: if storing throws, the destructor
        // breaks the promise instead.
        _st->store(std::forward<A>(a));
        future_PRIV::state<T>* st = std::exchange(_st, nullptr);
        st->set_ready();
    }

    future_PRIV::state<T>* _st;
};

// What a job that runs out of memory leaves in its promise: the std::bad_alloc like any other
// exception, or nothing, so that the future reports a broken promise (for callers that must not
// hold on to an allocation failure or tell it apart from a job dropped unrun).
enum class on_out_of_memory { report, break_promise };

// Runs fn() on ex and gives its result as a future: fn's value, or the exception it threw. A job
// dropped unrun (its pool stopped) leaves the promise broken.
template <class R, class Executor, class Fn>
future<R> post_job(const Executor& ex, Fn fn, on_out_of_memory oom = on_out_of_memory::report)
{
    promise<R> p;
    future<R> f = p.get_future();
    boost::asio::post(ex, [p = std::move(p), fn = std::move(fn), oom]() mutable {
        std::exception_ptr error;
        try {
            p.set(fn());
            return;
        } catch (const std::bad_alloc&) {
            if (oom == on_out_of_memory::break_promise)
                return;
            error = std::current_exception();
        } catch (...) {
            error = std::current_exception();
        }
        // The error is handed over once the handler has ended. Set from inside it, the receiver
        // on another thread could read and drop its copies first, and the handler's end would
        // then free the exception here; the runtime counts those references with atomics the
        // thread checker cannot see, so it takes the free for a race with the reader.
        p.set_error(std::move(error));
    });
    return f;
}

namespace future_PRIV {
// Instantiated once in the core library.
extern template class state<int>;
extern template class state<std::string>;
extern template class state<mem_file>;
} // namespace future_PRIV

} // namespace vorn
