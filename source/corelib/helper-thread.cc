#include "vorn/detail/helper-thread.hh"

#include <sched.h>

namespace vorn::helper_thread_PRIV {

int current_cpu() noexcept
{
    return ::sched_getcpu();
}

void leave_cpu(int cpu) noexcept
{
    cpu_set_t set;
    if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof set, &set) != 0 ||
        !CPU_ISSET(cpu, &set) || CPU_COUNT(&set) < 2)
        return;
    CPU_CLR(cpu, &set);
    // The kernel moves the thread at once; failing that, it stays where it is.
    ::sched_setaffinity(0, sizeof set, &set);
}

} // namespace vorn::helper_thread_PRIV
