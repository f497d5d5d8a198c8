/*
 * Grants or queues reservations in acquire, and admits queued ones from the front in release,
 * which holds reach when they shrink or die. The mutex guards the count, the queue and the closed
 * flag, and is not held while a waiter runs, as a waiter may drop its hold and so lock it again.
 */
#include "gather/body-budget.hh"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <vector>

namespace vorn {

body_budget::hold::~hold()
{
    if (_b)
        _b->release(_bytes);
}

void body_budget::hold::shrink_to(std::uint64_t bytes)
{
    if (!_b || bytes >= _bytes)
        return;
    const std::uint64_t freed = _bytes - bytes;
    // The destructor later returns only this rest: 100 shrunk to 30 frees 70 now and 30 then.
    _bytes = bytes;
    _b->release(freed);
}

void body_budget::acquire(std::uint64_t bytes, boost::asio::any_io_executor ex, waiter go)
{
    // Without the cap, a request above the limit would never fit and would block the queue behind
    // it.
    bytes = std::min(bytes, _limit);
    {
        std::lock_guard<std::mutex> lck(_mtx);
        // A request without a body holds nothing and waits for nobody.
        if (bytes != 0 && (!_queue.empty() || _used + bytes > _limit)) {
            if (!_closed)
                _queue.push_back({bytes, std::move(ex), std::move(go)});
            return;
        }
        _used += bytes;
    }
    go(hold(shared_from_this(), bytes));
}

void body_budget::release(std::uint64_t bytes)
{
    std::vector<pending> ready;
    {
        std::lock_guard<std::mutex> lck(_mtx);
        _used -= bytes;
        // Stops at the first that does not fit: with a limit of 100, 40 in use and 70 then 20
        // queued, neither goes.
        while (!_queue.empty() && _used + _queue.front().bytes <= _limit) {
            _used += _queue.front().bytes;
            ready.push_back(std::move(_queue.front()));
            _queue.pop_front();
        }
    }
    // Each hold goes with its waiter, so that a waiter dropped unrun still gives its bytes back.
    for (auto& w : ready)
        boost::asio::post(w.ex, [h = hold(shared_from_this(), w.bytes),
                                 go = std::move(w.go)]() mutable { go(std::move(h)); });
}

std::uint64_t body_budget::in_use() const
{
    std::lock_guard<std::mutex> lck(_mtx);
    return _used;
}

std::size_t body_budget::waiting() const
{
    std::lock_guard<std::mutex> lck(_mtx);
    return _queue.size();
}

void body_budget::close()
{
    // Declared before the lock and so destroyed after unlocking: a dropped waiter may own a hold,
    // whose release takes the mutex.
    std::deque<pending> dropped;
    std::lock_guard<std::mutex> lck(_mtx);
    _closed = true;
    dropped.swap(_queue);
}

} // namespace vorn
