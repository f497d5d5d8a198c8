// Running one piece of work on several threads at once, for the SWC writer's passes over the
// model: each pass reads memory scattered over the heap, and several threads wait for it in
// parallel where one waits for it in turn.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::exporter {

// The number of threads a pass uses: the machine's cores, at most 8.
inline unsigned pass_threads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// Runs fn(k) for k = 0 to n - 1, each on a thread of its own (k = 0 on the calling thread),
// and returns once all have ended; rethrows then the first exception any of them threw.
template <class F>
void run_parallel(unsigned n, F&& fn)
{
    std::mutex mutex;
    std::exception_ptr error;
    auto guarded = [&](unsigned k) {
        try {
            fn(k);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error)
                error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    try {
        for (unsigned k = 1; k < n; ++k)
            threads.emplace_back(guarded, k);
    } catch (...) {
        // No thread to be had: the work of the missing ones is done here.
        for (unsigned k = static_cast<unsigned>(threads.size()) + 1; k < n; ++k)
            guarded(k);
    }
    if (n > 0)
        guarded(0);
    for (auto& t : threads)
        t.join();
    if (error)
        std::rethrow_exception(error);
}

// The part [begin, end) of [0, size) that thread k of n takes.
inline std::pair<std::size_t, std::size_t> share(std::size_t size, unsigned k, unsigned n)
{
    return {size * k / n, size * (k + 1) / n};
}

} // namespace vorn::exporter
