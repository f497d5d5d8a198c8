#include "gather/commit-queue.hh"

namespace vorn {

commit_queue::commit_queue(boost::asio::thread_pool::executor_type pool,
                           std::chrono::microseconds linger, std::function<void()> group_end)
    : _pool(std::move(pool)), _linger(linger), _group_end(std::move(group_end))
{
}

void commit_queue::push(std::unique_ptr<job> j)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(_m);
        _jobs.push_back(std::move(j));
        if (!_draining) {
            _draining = true;
            // A job that comes within the linger of the queue running empty would have found a
            // lingering thread: linger again from now on.
            if (!_linger_pays && std::chrono::steady_clock::now() - _emptied < _linger)
                _linger_pays = true;
            boost::asio::post(_pool, [self = shared_from_this()] { self->drain(); });
        } else {
            wake = _lingering;
        }
    }
    if (wake)
        _next.notify_one();
}

void commit_queue::drain()
{
    std::unique_lock<std::mutex> lk(_m);
    for (;;) {
        if (_jobs.empty() && _linger_pays) {
            _lingering = true;
            _linger_pays = _next.wait_for(lk, _linger, [this] { return !_jobs.empty(); });
            _lingering = false;
        }
        // Decided under the lock: a job pushed after this finds _draining false and posts a new
        // drain.
        if (_jobs.empty()) {
            _draining = false;
            return;
        }
        std::vector<std::unique_ptr<job>> group;
        while (!_jobs.empty() && group.size() < max_group) {
            group.push_back(std::move(_jobs.front()));
            _jobs.pop_front();
        }
        lk.unlock();
        for (auto& j : group) {
            j->run();
            j.reset();
        }
        if (_group_end)
            _group_end();
        const auto ended = std::chrono::steady_clock::now();
        lk.lock();
        if (_jobs.empty())
            _emptied = ended;
    }
}

} // namespace vorn
