// Work handed from a conversion's I/O context to one of its pools.
#pragma once

#include "vorn/asio.hh"

#include <exception>
#include <utility>

namespace vorn::convert {

// Runs fn on ex while holding work on io, so that io does not run out of work while fn runs
// (fn posts its result back). An exception of fn ends the run of io with its message.
template <class Fn>
void run_on(boost::asio::io_context& io, const boost::asio::any_io_executor& ex, Fn fn)
{
    boost::asio::post(ex, [&io, fn = std::move(fn),
                           work = boost::asio::make_work_guard(io.get_executor())]() mutable {
        try {
            fn();
        } catch (...) {
            boost::asio::post(io, [e = std::current_exception()] { std::rethrow_exception(e); });
        }
    });
}

} // namespace vorn::convert
