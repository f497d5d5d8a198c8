#include "gather/commit-queue.hh"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorn {

namespace {

// Tells the core that this is a spin loop (saves power and the sibling hyper-thread's time).
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace

commit_queue::commit_queue(boost::asio::thread_pool::executor_type pool,
                           std::chrono::microseconds linger)
    : _pool(std::move(pool)), _linger(linger)
{
}

void commit_queue::push(std::unique_ptr<job> j)
{
    std::lock_guard<std::mutex> lk(_m);
    _jobs.push_back(std::move(j));
    _queued.fetch_add(1, std::memory_order_release);
    if (!_draining) {
        _draining = true;
        boost::asio::post(_pool, [self = shared_from_this()] { self->drain(); });
    }
}

// True when a job arrived within the linger.
bool commit_queue::linger_for_next() const
{
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + _linger;
    for (;;) {
        if (_queued.load(std::memory_order_acquire) != 0)
            return true;
        if (clock::now() >= until)
            return false;
        cpu_relax();
    }
}

void commit_queue::drain()
{
    for (;;) {
        std::unique_ptr<job> j;
        {
            std::unique_lock<std::mutex> lk(_m);
            if (_jobs.empty()) {
                lk.unlock();
                linger_for_next();
                lk.lock();
                // A job pushed after this check finds _draining false and posts a new drain.
                if (_jobs.empty()) {
                    _draining = false;
                    return;
                }
            }
            j = std::move(_jobs.front());
            _jobs.pop_front();
            _queued.fetch_sub(1, std::memory_order_relaxed);
        }
        j->run();
    }
}

} // namespace vorn
