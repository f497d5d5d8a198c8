// One project's commit jobs, run one after another in arrival order on a thread of the queue's
// own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorn {

// Jobs run one at a time, in the order they were posted, on the queue's thread. Between jobs the
// thread sleeps on the queue, and a job posted then wakes it: a commit costs one wake-up of a
// thread that is warm with the project's model and archive, not a trip through a shared pool
// whose threads take turns. The wait blocks, so a waiting thread costs no CPU time. A thread that
// has waited `idle` without a job ends, and the next post starts a new one; the first post
// starts the first.
//
// The thread takes the jobs in groups: all that are waiting when it looks (at most max_group),
// runs them one after another, then runs the group's end (when one is given) before it looks
// again. Jobs that arrive meanwhile, while a group's end syncs its commits to disk for instance,
// form the next group. Jobs and the group's end must not throw (one that does ends the program).
class commit_queue {
public:
    static constexpr std::size_t max_group = 1024;

    explicit commit_queue(std::chrono::milliseconds idle, std::function<void()> group_end = {});
    // close().
    ~commit_queue();
    commit_queue(const commit_queue&) = delete;
    commit_queue& operator=(const commit_queue&) = delete;

    // A job that cannot get a thread (the system has none to give) is dropped unrun.
    template <class F>
    void post(F&& f)
    {
        push(std::make_unique<job_of<std::decay_t<F>>>(std::forward<F>(f)));
    }

    // Runs every job posted so far and ends the thread; a later post starts a new one. Not
    // from a job or a group's end.
    void close() noexcept;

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
    void run();

    std::chrono::milliseconds _idle;
    std::function<void()> _group_end;
    std::mutex _m;
    std::condition_variable _next;          // signalled when a job arrives while _waiting
    std::deque<std::unique_ptr<job>> _jobs; // under _m
    bool _running = false; // under _m: the thread will look at _jobs again before it ends
    bool _waiting = false; // under _m: the thread waits on _next
    bool _closing = false; // under _m: the thread ends as soon as _jobs is empty
    std::thread _thread;   // under _m
};

} // namespace vorn
