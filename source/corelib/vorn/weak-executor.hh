// vorn::weak_executor: an executor that keeps its execution context's run loop alive (it tracks
// outstanding work) but can tell when the context has shut down, so that nothing is queued on a
// dead context.
//
// Every execution context that has weak executors owns one small shared word pair, created by a
// service of ours registered in the context. The service closes the pair when the context shuts
// down; a user "enters" the pair for the short moment in which it touches the executor, and the
// shutdown waits until every user inside has left.
#pragma once

#include "vorn/asio.hh"

// The run loop and its per-thread record, which this header looks into.
#include <atomic>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/scheduler_thread_info.hpp>
#include <cstdint>
#include <new>

namespace vorn {

namespace weak_executor_PRIV {

struct word_pair {
    // Bit 0: closed. Every user inside the context adds 2 while it is there.
    std::atomic<std::uint32_t> use{0};
    // Holders of the pair: the service and every weak executor.
    std::atomic<std::uint32_t> refs{1};
    // For an io_context or a thread pool: its run loop, which is also how Asio's per-thread call
    // stack names it; set before the pair is shared, and used only while the context is open
    // (else only compared). Null for other contexts.
    boost::asio::detail::thread_context* run_key = nullptr;
};

// The context's word pair (made on first use), with one more reference counted for the caller.
word_pair* get_state(boost::asio::execution_context& ctx);

// Drops one reference; the last one frees the pair.
void release(word_pair* ws) noexcept;

// One read-modify-write: a user that finds the pair closed takes its 2 back at once (the
// shutdown waits for that, as for any user inside).
inline bool try_enter(word_pair* ws) noexcept
{
    if (ws->use.fetch_add(2) & 1) {
        ws->use.fetch_sub(2);
        return false;
    }
    return true;
}

inline void leave(word_pair* ws) noexcept
{
    ws->use.fetch_sub(2);
}

// The record of this thread in the context's run loop, when the pair is open and that loop is
// active on this thread; else null. That context cannot shut down before this thread is back in
// its loop (an io_context shuts down only when destroyed, never from inside its own run; a thread
// pool only after its threads have ended), so it may be used here as if entered. A context that
// has gone is closed, which is read first: a new context that got the old one's address is never
// taken for it (nothing of the old one is touched, the loop's address is only compared).
inline boost::asio::detail::scheduler_thread_info* loop_here(const word_pair* ws) noexcept
{
    using call_stack = boost::asio::detail::thread_context::thread_call_stack;
    if (!ws->run_key || (ws->use.load(std::memory_order_acquire) & 1))
        return nullptr;
    // Only the loop pushes its own address: the record is the loop's.
    return static_cast<boost::asio::detail::scheduler_thread_info*>(
        call_stack::contains(ws->run_key));
}

// The run loop of a pair whose run_key is set.
inline boost::asio::detail::scheduler* loop_of(const word_pair* ws) noexcept
{
    return static_cast<boost::asio::detail::scheduler*>(ws->run_key);
}

// Runs fn while inside the pair, if the context is still open, and leaves again even if fn
// throws. Returns whether fn ran. Whatever fn queues may run (and free what it owns) on another
// thread at once; only the pair, kept alive by the context while we are inside, is used after.
template <class Fn>
bool run_entered(word_pair* ws, Fn&& fn)
{
    if (!try_enter(ws))
        return false;
    struct leaver {
        word_pair* ws;
        ~leaver() { leave(ws); }
    } l{ws};
    fn();
    return true;
}

} // namespace weak_executor_PRIV

// Tracked is the type of the work-tracking copy: the executor's own tracked type where it is
// known (cheapest), or boost::asio::any_io_executor for any executor (vorn::weak_executor).
template <class Tracked>
class basic_weak_executor {
public:
    template <class Executor>
    explicit basic_weak_executor(const Executor& ex)
        : _ws(weak_executor_PRIV::get_state(
              boost::asio::query(ex, boost::asio::execution::context)))
    {
        try {
            ::new (&_tracked)
                Tracked(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
        } catch (...) {
            weak_executor_PRIV::release(_ws);
            throw;
        }
    }
    basic_weak_executor(const basic_weak_executor&) = delete;
    basic_weak_executor& operator=(const basic_weak_executor&) = delete;

    // Ends the tracked work if the context is still open. After the context has shut down the
    // tracked executor is left alone: reporting finished work to a context that is gone would
    // touch freed memory.
    ~basic_weak_executor()
    {
        if (!_taken && weak_executor_PRIV::try_enter(_ws)) {
            _tracked.~Tracked();
            weak_executor_PRIV::leave(_ws);
        }
        weak_executor_PRIV::release(_ws);
    }

    // While entered, the context cannot finish shutting down and the tracked executor may be used.
    bool try_enter() noexcept { return weak_executor_PRIV::try_enter(_ws); }
    void leave() noexcept { weak_executor_PRIV::leave(_ws); }
    // Only while entered: hands the tracked work over to the caller, who ends it while still
    // entered (usually once what it queued on the context counts as work of its own). The
    // destructor then leaves the context alone.
    Tracked take_tracked() noexcept
    {
        Tracked work(std::move(_tracked));
        _tracked.~Tracked();
        _taken = true;
        return work;
    }
    weak_executor_PRIV::word_pair* words() const noexcept { return _ws; }
    const Tracked& tracked() const noexcept { return _tracked; }

private:
    union {
        Tracked _tracked;
    };
    weak_executor_PRIV::word_pair* _ws;
    bool _taken = false;
};

using weak_executor = basic_weak_executor<boost::asio::any_io_executor>;

} // namespace vorn
