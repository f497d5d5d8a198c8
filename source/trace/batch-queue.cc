// The bounded batch FIFO of evaluator training.
#include "trace/batch-queue.hh"

namespace vorn::trace {

// Blocks while the queue is full. False means the queue was stopped; b has then not been moved
// from.
bool batch_queue::push(FloatBuffer&& b)
{
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return _stop || _queue.size() < _capacity; });
    if (_stop)
        return false;
    _queue.push_back(std::move(b));
    lock.unlock();
    // Producers and consumers wait on the same condition variable, so waking just one could pick a
    // thread that still cannot go on.
    _cv.notify_all();
    return true;
}

FloatBuffer batch_queue::pop()
{
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return !_queue.empty() || _error; });
    // An error comes before batches still queued, and later pops throw it too.
    if (_error)
        std::rethrow_exception(_error);
    FloatBuffer b = std::move(_queue.front());
    _queue.pop_front();
    lock.unlock();
    _cv.notify_all();
    return b;
}

void batch_queue::stop()
{
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _cv.notify_all();
}

bool batch_queue::stopped() const
{
    std::lock_guard lock(_mutex);
    return _stop;
}

void batch_queue::fail(std::exception_ptr e)
{
    {
        std::lock_guard lock(_mutex);
        // The first error wins; later ones are dropped.
        if (!_error)
            _error = std::move(e);
    }
    _cv.notify_all();
}

std::exception_ptr batch_queue::error() const
{
    std::lock_guard lock(_mutex);
    return _error;
}

std::size_t batch_queue::size() const
{
    std::lock_guard lock(_mutex);
    return _queue.size();
}

} // namespace vorn::trace
