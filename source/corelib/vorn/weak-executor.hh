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

#include <atomic>
#include <cstdint>
#include <new>

namespace vorn {

namespace weak_executor_PRIV {

struct word_pair {
    // Bit 0: closed. Every user inside the context adds 2 while it is there.
    std::atomic<std::uint32_t> use{0};
    // Holders of the pair: the service and every weak executor.
    std::atomic<std::uint32_t> refs{1};
};

// The context's word pair (made on first use), with one more reference counted for the caller.
word_pair* get_state(boost::asio::execution_context& ctx);

// Drops one reference; the last one frees the pair.
void release(word_pair* ws) noexcept;

inline bool try_enter(word_pair* ws) noexcept
{
    std::uint32_t v = ws->use.load();
    do {
        if (v & 1)
            return false;
    } while (!ws->use.compare_exchange_weak(v, v + 2));
    return true;
}

inline void leave(word_pair* ws) noexcept
{
    ws->use.fetch_sub(2);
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

class weak_executor {
public:
    template <class Executor>
    explicit weak_executor(const Executor& ex)
        : _ws(weak_executor_PRIV::get_state(
              boost::asio::query(ex, boost::asio::execution::context)))
    {
        try {
            ::new (&_tracked) boost::asio::any_io_executor(
                boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
        } catch (...) {
            weak_executor_PRIV::release(_ws);
            throw;
        }
    }
    weak_executor(const weak_executor&) = delete;
    weak_executor& operator=(const weak_executor&) = delete;

    // Ends the tracked work if the context is still open. After the context has shut down the
    // tracked executor is left alone: reporting finished work to a context that is gone would
    // touch freed memory.
    ~weak_executor();

    // While entered, the context cannot finish shutting down and the tracked executor may be used.
    bool try_enter() noexcept { return weak_executor_PRIV::try_enter(_ws); }
    void leave() noexcept { weak_executor_PRIV::leave(_ws); }
    // Only while entered: hands the tracked work over to the caller, who ends it while still
    // entered (usually once what it queued on the context counts as work of its own). The
    // destructor then leaves the context alone.
    boost::asio::any_io_executor take_tracked() noexcept
    {
        boost::asio::any_io_executor work(std::move(_tracked));
        using boost::asio::any_io_executor;
        _tracked.~any_io_executor();
        _taken = true;
        return work;
    }
    weak_executor_PRIV::word_pair* words() const noexcept { return _ws; }
    const boost::asio::any_io_executor& tracked() const noexcept { return _tracked; }

private:
    union {
        boost::asio::any_io_executor _tracked;
    };
    weak_executor_PRIV::word_pair* _ws;
    bool _taken = false;
};

} // namespace vorn
