// The queue between evaluator training's batch producers and the trainer: a bounded FIFO with a
// stop flag for the producers and the first producer error for the consumer.
#pragma once

#include "trace/float-buffer.hh"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>

namespace vorn::trace {

class batch_queue {
public:
    explicit batch_queue(std::size_t capacity) : _capacity(capacity ? capacity : 1) {}

    // Waits for room; false (the batch dropped) once stop() was called.
    bool push(FloatBuffer&& b);
    // Waits for a batch and returns the oldest; rethrows a producer's error as soon as one is
    // recorded.
    FloatBuffer pop();
    // Producers waiting for room, and those to come, give up.
    void stop();
    bool stopped() const;
    // Records the first producer error and wakes the consumer.
    void fail(std::exception_ptr e);
    std::exception_ptr error() const;

    std::size_t capacity() const { return _capacity; }
    std::size_t size() const;

private:
    const std::size_t _capacity;
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<FloatBuffer> _queue;
    bool _stop = false;
    std::exception_ptr _error;
};

} // namespace vorn::trace
