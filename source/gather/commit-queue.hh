// One project's commit jobs, run one after another in arrival order on the thread pool.
#pragma once

#include "vorn/asio.hh"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

// Jobs run one at a time, in the order they were posted, on whichever pool thread drains the
// queue. The thread that ran a job stays for a short while (the linger) asleep on the queue
// before it goes back to the pool, and a job posted meanwhile wakes it and is handed to it: a
// client that commits again as soon as its reply arrives, as a tracer does, then needs no new
// trip through the pool. The wait blocks, so a lingering thread costs no CPU time.
//
// A linger that runs out costs a wake-up of its own, which is wasted when jobs come further
// apart than the linger. So after a linger that caught nothing the drainer leaves at once, until
// a job comes within the linger of the moment the queue ran empty: one that a lingering thread
// would have caught. The first drain lingers.
//
// The drainer takes the jobs in groups: all that are waiting when it looks (at most max_group),
// runs them one after another, then runs the group's end (when one is given) before it looks
// again. Jobs that arrive meanwhile, while a group's end syncs its commits to disk for instance,
// form the next group. Jobs and the group's end must not throw (one that does ends the program).
class commit_queue : public std::enable_shared_from_this<commit_queue> {
public:
    static constexpr std::size_t max_group = 1024;

    commit_queue(boost::asio::thread_pool::executor_type pool, std::chrono::microseconds linger,
                 std::function<void()> group_end = {});

    template <class F>
    void post(F&& f)
    {
        push(std::make_unique<job_of<std::decay_t<F>>>(std::forward<F>(f)));
    }

private:
    struct job {
        virtual ~job() = default;
        virtual void run() noexcept = 0;
    };
    template <class F>
    struct job_of final : job {
        F f;
        explicit job_of(F&& g) : f(std::move(g)) {}
        void run() noexcept override { f(); }
    };

    void push(std::unique_ptr<job> j);
    void drain();

    boost::asio::thread_pool::executor_type _pool;
    std::chrono::microseconds _linger;
    std::function<void()> _group_end;
    std::mutex _m;
    std::deque<std::unique_ptr<job>> _jobs; // under _m
    bool _draining = false;                 // under _m: a pool thread runs drain()
    bool _lingering = false;                // under _m: that thread waits on _next for a job
    bool _linger_pays = true;               // under _m: the drainer lingers when it runs empty
    std::chrono::steady_clock::time_point _emptied{}; // under _m: when a group left it empty
    std::condition_variable _next; // signalled when a job arrives while _lingering
};

} // namespace vorn
