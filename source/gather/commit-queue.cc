#include "gather/commit-queue.hh"

#include "vorn/assert.hh"

#include <system_error>
#include <vector>

namespace vorn {

commit_queue::commit_queue(std::chrono::milliseconds idle, std::function<void()> group_end)
    : _idle(idle), _group_end(std::move(group_end))
{
}

commit_queue::~commit_queue()
{
    close();
}

void commit_queue::push(std::unique_ptr<job> j)
{
    std::unique_lock<std::mutex> lk(_m);
    _jobs.push_back(std::move(j));
    if (_running) {
        const bool wake = _waiting;
        lk.unlock();
        if (wake)
            _next.notify_one();
        return;
    }
    // The thread has ended (it ran idle) or never started. One that ended has let go of the
    // queue already and only returns, so the join is short.
    if (_thread.joinable())
        _thread.join();
    try {
        _thread = std::thread([this] { run(); });
        _running = true;
    } catch (const std::system_error&) {
        // Without a running thread the queue held nothing before this job: dropping it alone
        // breaks its promise, and its caller learns of the failure.
        std::unique_ptr<job> dropped = std::move(_jobs.back());
        _jobs.pop_back();
        lk.unlock();
    }
}

void commit_queue::run()
{
    std::unique_lock<std::mutex> lk(_m);
    std::vector<std::unique_ptr<job>> group;
    for (;;) {
        if (_jobs.empty() && !_closing) {
            _waiting = true;
            _next.wait_for(lk, _idle, [this] { return !_jobs.empty() || _closing; });
            _waiting = false;
        }
        // Decided under the lock: a job pushed after this finds _running false and starts a
        // new thread.
        if (_jobs.empty()) {
            _running = false;
            return;
        }
        while (!_jobs.empty() && group.size() < max_group) {
            group.push_back(std::move(_jobs.front()));
            _jobs.pop_front();
        }
        lk.unlock();
        for (auto& j : group) {
            j->run();
            j.reset();
        }
        group.clear();
        if (_group_end)
            _group_end();
        lk.lock();
    }
}

void commit_queue::close() noexcept
{
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(_m);
        _closing = true;
        t = std::move(_thread);
    }
    _next.notify_one();
    if (t.joinable()) {
        // clang-format off
        vorn_assert(t.get_id()!=std::this_thread::get_id());
        // clang-format on
        t.join();
    }
    std::lock_guard<std::mutex> lk(_m);
    _closing = false;
}

} // namespace vorn
