// The shared state of a promise/future pair and the continuation operations attached to it.
// Included by vorn/future.hh; nothing here is for direct use.
//
// Two atomic words settle every race. The reference word says who still holds the state
// (promise 1, future 2, a started continuation 8); the last one to drop its bit deletes it. The
// status word only grows: ready (1) when the result is stored, waiting (2) when a continuation
// is attached; whoever adds the second bit starts the continuation. An attached continuation
// holds the future's reference, and starting it turns the references it replaces into the
// trigger's in one step. A continuation that waits is built in room inside the state when it
// fits there, so that attaching allocates nothing.
#pragma once

#include "vorn/asio.hh"
#include "vorn/detail/loop-work.hh"
#include "vorn/likely.hh"
#include "vorn/weak-executor.hh"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace vorn::future_PRIV {

class trigger_op_base;

class state_base {
public:
    static constexpr std::uint32_t ref_promise = 1;
    static constexpr std::uint32_t ref_future = 2;
    static constexpr std::uint32_t ref_trigger = 8;
    static constexpr std::uint32_t st_ready = 1;
    static constexpr std::uint32_t st_waiting = 2;

    state_base() noexcept = default;
    state_base(const state_base&) = delete;
    state_base& operator=(const state_base&) = delete;
    virtual ~state_base();

    // States come from a small cache of blocks on each thread: one is made and freed for every
    // operation, usually on the same thread.
    static void* operator new(std::size_t n);
    static void operator delete(void* p, std::size_t n) noexcept;

    // Turns the future's reference, held by the continuation being started, into the trigger's;
    // true if the trigger bit was set already.
    bool take_trigger() noexcept;
    // Publishes the stored result, starts an attached continuation and gives up the promise's
    // reference: the state must not be touched afterwards.
    void set_ready() noexcept;
    void drop_promise() noexcept;
    void drop_future() noexcept;
    void drop_trigger() noexcept;

    bool is_ready() const noexcept { return _status.load() & st_ready; }

    // Room for the op of a waiting continuation: its executor copies and a callable with a few
    // captures.
    static constexpr std::size_t op_room_size = 128;
    template <class Op>
    static constexpr bool fits_room = sizeof(Op) <= op_room_size &&
                                      alignof(Op) <= alignof(std::max_align_t);

    // Makes the op in the state's room when it fits, else on the heap.
    template <class Op, class... A>
    Op* make_op(A&&... a)
    {
        if constexpr (fits_room<Op>)
            return ::new (static_cast<void*>(_op_room)) Op(std::forward<A>(a)...);
        else
            return new Op(std::forward<A>(a)...);
    }
    // Destroys an op of this state, wherever it was made. Before the state's reference is
    // dropped: the op may live in the state.
    void free_op(trigger_op_base* op) noexcept;
    // The same for an op whose type is known: where make_op put it follows from the type.
    template <class Op>
    static void free_op_of(Op* op) noexcept
    {
        if constexpr (fits_room<Op>)
            op->~Op();
        else
            delete op;
    }

    std::atomic<std::uint32_t> _refs{ref_promise};
    std::atomic<std::uint32_t> _status{0};
    trigger_op_base* _op = nullptr;
    // Set by the promise's get_future (only the promise's holder touches it).
    bool _retrieved = false;
    alignas(std::max_align_t) unsigned char _op_room[op_room_size];
};

class trigger_op_base {
public:
    using trigger_fn = void (*)(state_base*);

    explicit trigger_op_base(trigger_fn fn) noexcept : _trigger(fn) {}
    trigger_op_base(const trigger_op_base&) = delete;
    trigger_op_base& operator=(const trigger_op_base&) = delete;
    virtual ~trigger_op_base();

    trigger_fn _trigger;
};

[[noreturn]] void assert_op() noexcept;
std::exception_ptr make_broken_promise();
[[noreturn]] void throw_already_retrieved();

template <class T>
class state final : public state_base {
public:
    state() noexcept {}
    ~state() override
    {
        if (_status.load() & st_ready)
            _res.~likely<T>();
    }

    // Stores the result; the caller then publishes it with set_ready.
    template <class... A>
    void store(A&&... a)
    {
        ::new (&_res) likely<T>(std::forward<A>(a)...);
    }
    likely<T>& result() noexcept { return _res; }

private:
    union {
        likely<T> _res;
    };
};

// Queues f on ex: always queued, never run inside this call.
template <class Executor, class F>
void post_never_inline(const Executor& ex, F&& f)
{
    boost::asio::execution::execute(
        boost::asio::prefer(boost::asio::require(ex, boost::asio::execution::blocking.never),
                            boost::asio::execution::relationship.fork),
        std::forward<F>(f));
}

// The executor a pending continuation runs on, with the work on its context that keeps the
// context's run loop alive meanwhile.
template <class Executor>
struct op_executor {
    using tracked_type = std::decay_t<decltype(boost::asio::prefer(
        std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;

    explicit op_executor(const Executor& e) : ex(e), work(e) {}
    Executor ex;
    weak_executor_PRIV::loop_work<tracked_type> work;
};

// The queued form of a started continuation: owns the op and the state's trigger reference.
template <class Op, class T>
class trigger_op_holder {
public:
    trigger_op_holder(Op* op, state<T>* st) noexcept : _op(op), _st(st) {}
    trigger_op_holder(trigger_op_holder&& o) noexcept
        : _op(std::exchange(o._op, nullptr)), _st(std::exchange(o._st, nullptr))
    {
    }
    trigger_op_holder& operator=(trigger_op_holder&&) = delete;
    // Destroyed without running (its executor discarded it): the continuation is dropped.
    ~trigger_op_holder()
    {
        if (_op)
            finish(_op, _st);
    }

    void operator()()
    {
        Op* op = std::exchange(_op, nullptr);
        state<T>* st = std::exchange(_st, nullptr);
        struct guard {
            Op* op;
            state<T>* st;
            ~guard() { finish(op, st); }
        } g{op, st};
        op->_fn(std::move(st->result()));
    }

private:
    static void finish(Op* op, state<T>* st) noexcept
    {
        state_base::free_op_of(op);
        st->drop_trigger();
    }

    Op* _op;
    state<T>* _st;
};

// A continuation waiting for its result.
template <class Executor, class Fn, class T>
class trigger_op final : public trigger_op_base {
public:
    template <class F>
    trigger_op(const Executor& ex, F&& fn)
        : trigger_op_base(&trigger_op::on_ready), _ex(ex), _fn(std::forward<F>(fn))
    {
    }

    // Runs on whichever thread completed the race between the result and the attach.
    static void on_ready(state_base* sb)
    {
        auto* st = static_cast<state<T>*>(sb);
        auto* op = static_cast<trigger_op*>(std::exchange(st->_op, nullptr));
        // Once queued the op may run and be deleted on another thread at once; only the word
        // pair (kept alive by the context while we are inside) and the work taken out of the op
        // are used afterwards. That work ends here, inside the context, once the queued handler
        // counts as work of the context's own, so the op's end need not enter.
        weak_executor_PRIV::word_pair* ws = op->_ex.work.words();
        auto queue = [&](weak_executor_PRIV::loop_thread* here) {
            [[maybe_unused]] auto work = op->_ex.work.take(here);
            post_never_inline(op->_ex.ex, trigger_op_holder<trigger_op, T>(op, st));
        };
        // On the thread that runs the context (the usual case: the result comes from one of the
        // context's own handlers) the context stays open throughout without entering its words.
        if (auto* here = weak_executor_PRIV::loop_here(ws))
            queue(here);
        else if (!weak_executor_PRIV::run_entered(ws, [&] { queue(nullptr); })) {
            // The context has shut down: drop the continuation without calling it.
            if constexpr (requires(Fn & f) { f.context_closed(); })
                op->_fn.context_closed();
            state_base::free_op_of(op);
            st->drop_trigger();
        }
    }

    op_executor<Executor> _ex;
    Fn _fn;
};

// The queued continuation of a state that was ready when the continuation was attached.
template <class Fn, class T>
class ready_holder {
public:
    template <class F>
    explicit ready_holder(F&& fn) : _fn(std::forward<F>(fn)), _st(nullptr)
    {
    }
    ready_holder(ready_holder&& o) noexcept(std::is_nothrow_move_constructible_v<Fn>)
        : _fn(std::move(o._fn)), _st(std::exchange(o._st, nullptr))
    {
    }
    ready_holder& operator=(ready_holder&&) = delete;
    ~ready_holder()
    {
        if (_st)
            _st->drop_trigger();
    }

    // Takes over the state's trigger reference.
    void arm(state<T>* st) noexcept { _st = st; }

    void operator()()
    {
        struct guard {
            state<T>* st;
            ~guard() { st->drop_trigger(); }
        } g{std::exchange(_st, nullptr)};
        _fn(std::move(g.st->result()));
    }

private:
    Fn _fn;
    state<T>* _st;
};

// Attaches fn as the state's one continuation, to run on ex, and hands the caller's future
// reference over to it (also when attaching throws: the reference is then dropped).
template <class T, class Executor, class Fn>
void attach(state<T>* st, const Executor& ex, Fn&& fn)
{
    using F = std::decay_t<Fn>;
    struct dropper {
        state<T>* st;
        ~dropper()
        {
            if (st)
                st->drop_future();
        }
    } d{st};
    if (st->is_ready()) {
        ready_holder<F, T> h(std::forward<Fn>(fn));
        d.st = nullptr;
        if (st->take_trigger())
            std::terminate();
        h.arm(st);
        post_never_inline(ex, std::move(h));
        return;
    }
    if (st->_op)
        st->free_op(std::exchange(st->_op, nullptr));
    st->_op = st->template make_op<trigger_op<Executor, F, T>>(ex, std::forward<Fn>(fn));
    d.st = nullptr;
    trigger_op_base* op = st->_op;
    // Without the ready bit the promise starts the op when it sets the result. With it the
    // result came meanwhile and the promise may be dropping its reference at this moment.
    if (st->_status.fetch_or(state_base::st_waiting) & state_base::st_ready) {
        if (st->take_trigger())
            std::terminate();
        op->_trigger(st);
    }
}

} // namespace vorn::future_PRIV
