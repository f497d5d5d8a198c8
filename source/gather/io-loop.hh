// The io_context thread's loop.
#pragma once

#include "vorn/asio.hh"

#include <chrono>
#include <cstddef>

namespace vorn {

// Runs an io_context on the calling thread as io_context::run() does: until it is stopped or
// runs out of work, letting a handler's exception out. While jobs handed to other threads are
// awaited (their completions come back through the context, soon), the loop polls instead of
// sleeping in the reactor, for at most `spin` without a handler: waking a sleeping thread costs
// tens of microseconds, a good part of a small commit's round trip. With nothing awaited, or a
// job that takes longer, it sleeps as run() would.
class io_loop {
public:
    io_loop(boost::asio::io_context& ctx, std::chrono::microseconds spin);

    // Called on the loop's own thread: a job was handed off, and its completion has arrived.
    void begin_await() { ++_awaited; }
    void end_await() { --_awaited; }

    // The number of handlers run.
    std::size_t run();

private:
    boost::asio::io_context& _ctx;
    std::chrono::microseconds _spin;
    std::size_t _awaited = 0; // only touched by the loop's thread
};

} // namespace vorn
