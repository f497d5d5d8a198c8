// The main fiber of a command-line client: runs a fiber on the program's io_context to its end.
#pragma once

#include "vorn/fiber.hh"

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vorn {

// Starts fn(fiber_ctx&) as a fiber on ioc, runs ioc until it runs out of work, joins the pool
// and returns the fiber's result. Throws std::runtime_error(ended_early) when the io_context
// stopped before the fiber ended, std::system_error with the fiber's error code, and rethrows
// the fiber's exception.
template <class Fn>
int run_main_fiber(boost::asio::io_context& ioc, boost::asio::thread_pool& pool, Fn&& fn,
                   const std::string& ended_early)
{
    std::optional<likely<int>> result;
    auto f = fiber(ioc.get_executor(), std::forward<Fn>(fn));
    f.async_wait(ioc.get_executor(), [&](likely<int>&& r) { result.emplace(std::move(r)); });
    std::size_t events = ioc.run();
    print("stopped normally, ", events, " events.");
    pool.join();
    if (!result)
        throw std::runtime_error(ended_early);
    if (!*result)
        throw std::system_error(result->error());
    return result->get();
}

} // namespace vorn
