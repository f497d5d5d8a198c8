// The outstanding work of a pending continuation: it keeps the continuation's execution context
// running until the continuation has been queued there or dropped, and never touches a context
// that has shut down. Included by vorn/detail/future-state.hh.
//
// A context with a run loop of Asio's (an io_context, a thread pool) has its work counted on that
// loop directly. On a thread that is running the loop the unit goes into the loop's count of this
// thread, which the loop folds into its shared count once the handler running here ends (and not
// at all when that handler's own unit covers it), so work begun and ended inside one handler costs
// no atomic operation. Elsewhere the shared count is changed at once, as a work-tracking executor
// does. Other contexts keep a work-tracking copy of the executor.
#pragma once

#include "vorn/asio.hh"
#include "vorn/weak-executor.hh"

#include <new>
#include <utility>

namespace vorn::weak_executor_PRIV {

using loop_thread = boost::asio::detail::scheduler_thread_info;

template <class Tracked>
class loop_work {
public:
    template <class Executor>
    explicit loop_work(const Executor& ex)
        : _ws(get_state(boost::asio::query(ex, boost::asio::execution::context)))
    {
        if (_ws->run_key) {
            if (loop_thread* here = loop_here(_ws))
                ++here->private_outstanding_work;
            else
                loop_of(_ws)->work_started();
            _mode = on_loop;
            return;
        }
        try {
            ::new (&_tracked)
                Tracked(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
        } catch (...) {
            release(_ws);
            throw;
        }
        _mode = on_tracked;
    }
    loop_work(const loop_work&) = delete;
    loop_work& operator=(const loop_work&) = delete;

    // Ends the work if the context is still open: after it has shut down, reporting finished work
    // to it would touch what it may have freed.
    ~loop_work()
    {
        if (_mode != none) {
            if (loop_thread* here = loop_here(_ws))
                end(here);
            else if (try_enter(_ws)) {
                end(nullptr);
                leave(_ws);
            }
        }
        release(_ws);
    }

    word_pair* words() const noexcept { return _ws; }

    class taken;
    // Only while the context cannot shut down (entered, or here from loop_here): hands the work
    // over to the caller, who ends it before it leaves (usually once what it queued on the context
    // counts as work of its own). What is queued may at once run on another thread and free this
    // object; the work taken out does not need it.
    taken take(loop_thread* here) noexcept { return taken(*this, here); }

private:
    enum mode : unsigned char { none, on_loop, on_tracked };

    void end(loop_thread* here) noexcept
    {
        if (_mode == on_loop)
            end_on_loop(loop_of(_ws), here);
        else if (_mode == on_tracked)
            _tracked.~Tracked();
        _mode = none;
    }

    static void end_on_loop(boost::asio::detail::scheduler* loop, loop_thread* here) noexcept
    {
        // The thread's count may be lowered only while it stays at least 0: the loop folds
        // anything below 1 into one finished unit.
        if (here && here->private_outstanding_work > 0)
            --here->private_outstanding_work;
        else
            loop->work_finished();
    }

    union {
        Tracked _tracked;
    };
    word_pair* _ws;
    mode _mode = none;
};

template <class Tracked>
class loop_work<Tracked>::taken {
public:
    taken(const taken&) = delete;
    taken& operator=(const taken&) = delete;
    // Ends the work.
    ~taken()
    {
        if (_mode == on_loop)
            end_on_loop(_loop, _here);
        else if (_mode == on_tracked)
            _tracked.~Tracked();
    }

private:
    friend class loop_work;
    taken(loop_work& w, loop_thread* here) noexcept
        : _loop(loop_of(w._ws)), _here(here), _mode(std::exchange(w._mode, none))
    {
        if (_mode == on_tracked) {
            ::new (&_tracked) Tracked(std::move(w._tracked));
            w._tracked.~Tracked();
        }
    }

    union {
        Tracked _tracked;
    };
    boost::asio::detail::scheduler* _loop;
    loop_thread* _here;
    mode _mode;
};

} // namespace vorn::weak_executor_PRIV
