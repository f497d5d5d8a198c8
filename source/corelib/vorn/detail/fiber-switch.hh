// The switches between a fiber and whoever resumes it. Included by vorn/fiber.hh.
//
// Every switch goes through these few functions so that the sanitizers can be told about it:
// ThreadSanitizer sees each fiber as a thread of its own, AddressSanitizer learns the bounds
// of the stack being switched to. In builds without them the bookkeeping compiles away.
#pragma once

#include <atomic>
#include <boost/context/continuation.hpp>
#include <cstdint>

namespace vorn::fiber_PRIV {

using continuation = boost::context::continuation;

// The bookkeeping of one fiber, at the top of its stack; freed with the stack.
struct record;

// Switches into a parked fiber on this thread; returns when it parks again (the fiber then
// hands back nothing, asserted as "!fib_nil") or ends.
void resume(record* rec, continuation&& c);

// Unwinds a parked fiber by forced unwind: its stack objects are destroyed and it ends.
void unwind(record* rec, continuation&& c) noexcept;

// Switches from the running fiber to its resumer, running act(data, the fiber's continuation)
// on the resumer's side first; returns the continuation of whoever resumes the fiber next.
continuation leave(record* rec, continuation&& resumer, void (*act)(void*, continuation&&),
                   void* data);

// A parked fiber waiting in a queue of an executor.
class resume_handler {
public:
    resume_handler(record* rec, continuation&& c) noexcept : _rec(rec), _c(std::move(c)) {}
    resume_handler(resume_handler&& o) noexcept : _rec(o._rec), _c(std::move(o._c)) {}
    resume_handler& operator=(resume_handler&&) = delete;
    // Discarded unrun (its context shut down): the fiber is unwound.
    ~resume_handler()
    {
        if (_c)
            unwind(_rec, std::move(_c));
    }

    void operator()() { resume(_rec, std::move(_c)); }

private:
    record* _rec;
    continuation _c;
};

// The part of a wait slot that does not depend on the result type. Both the fiber and the
// completion add 1 to the arrival word; whichever comes first leaves the resumption to the
// other. The fiber adds 1 more once its continuation is saved here.
struct slot_base {
    explicit slot_base(record* r) noexcept : rec(r) {}
    std::atomic<std::uint32_t> arrival{0};
    continuation cont;
    record* rec;
};

// Parks the running fiber in the slot until arrive() or abandon() takes it out.
continuation park(record* rec, continuation&& resumer, slot_base& slot);
// The result is in the slot: resume the fiber unless it has not gone to sleep yet.
void arrive(slot_base& slot);
// The completion is destroyed unrun (a broken result is in the slot): unwind the fiber unless it
// has not gone to sleep yet.
void abandon(slot_base& slot) noexcept;

} // namespace vorn::fiber_PRIV
