// Process-wide locks around runtime-library functions that share hidden state.
#pragma once

#include <mutex>

namespace vorn::MT_SAFETY_LOCKS {

// Held around every conversion to broken-down time (localtime_r, gmtime_r, mktime, strftime),
// which read and may update the process's shared time-zone state.
extern std::mutex tmbuf;

} // namespace vorn::MT_SAFETY_LOCKS
