/*
 * Defines one mutex with static storage, shared program-wide.
 */
#include "vorn/mt-safety-locks.hh"

namespace vorn::MT_SAFETY_LOCKS {

std::mutex tmbuf;

} // namespace vorn::MT_SAFETY_LOCKS
