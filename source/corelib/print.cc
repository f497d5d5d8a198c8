// The process-wide debug trace behind vorn::print.
#include "vorn/print.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vorn {

namespace {

// -1 not decided yet, 0 VORN_DEBUG absent, 1 present. Decided once; never changes afterwards.
std::atomic<int> trace_enabled{-1};

// Serialises deciding the flag and writing lines; guards the two fields below.
std::mutex trace_mutex;
std::int64_t previous_us = 0; // time of the last line written, 0 before the first
std::unordered_map<std::thread::id, int> thread_colours;

constexpr const char* colour_prefix[] = {"[\033[31m", "[\033[32m", "[\033[33m",
                                         "[\033[34m", "[\033[35m", "[\033[36m"};

bool enabled()
{
    int flag = trace_enabled.load(std::memory_order_acquire);
    while (flag < 0) {
        std::lock_guard lock(trace_mutex);
        if (trace_enabled.load(std::memory_order_relaxed) < 0)
            trace_enabled.store(std::getenv("VORN_DEBUG") ? 1 : 0, std::memory_order_release);
        flag = trace_enabled.load(std::memory_order_acquire);
    }
    return flag != 0;
}

} // namespace

bool print_enabled()
{
    return enabled();
}

void _do_print(const std::string& text)
{
    if (!enabled())
        return;
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::int64_t now = now_ns / 1000;

    std::lock_guard lock(trace_mutex);
    auto [it, added] = thread_colours.try_emplace(std::this_thread::get_id(), 0);
    if (added)
        it->second = std::min<int>(static_cast<int>(thread_colours.size()) - 1, 5);

    std::ostringstream prefix;
    prefix << colour_prefix[it->second];
    // The clock is read before the lock is taken, so a thread that waited for the lock may hold
    // an earlier time than the line written before it: that counts as no time passing.
    std::int64_t d = previous_us == 0 ? 0 : std::max<std::int64_t>(now - previous_us, 0);
    prefix << d / 1000000 << '.' << std::setw(6) << std::setfill('0') << d % 1000000
           << "\033[0m]: ";
    previous_us = std::max(previous_us, now);
    std::cerr << prefix.str() << text << '\n';
}

} // namespace vorn
