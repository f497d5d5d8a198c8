// Threads that work beside the thread that starts them (a helper faulting in memory ahead of a
// fill, a decoder feeding a loader).
#pragma once

#include <thread>
#include <utility>

namespace vorn {

namespace helper_thread_PRIV {

// The processor the calling thread runs on; -1 when unknown.
int current_cpu() noexcept;

// Moves the calling thread off cpu when it may run elsewhere. Only a hint.
void leave_cpu(int cpu) noexcept;

} // namespace helper_thread_PRIV

// Starts a thread for f that first leaves the processor its creator runs on. A new thread
// begins on some processor the scheduler picks, often its creator's (a pool thread just woken
// from idle looks free there), and until it is balanced away the two take turns where they were
// meant to run side by side: the creator then waits for work the helper has not got to, or the
// helper preempts it. Throws what std::thread throws.
template <class F>
std::thread start_helper_thread(F&& f)
{
    return std::thread([cpu = helper_thread_PRIV::current_cpu(), f = std::forward<F>(f)]() mutable {
        helper_thread_PRIV::leave_cpu(cpu);
        f();
    });
}

} // namespace vorn
