// Waits for a future's outcome by running an io_context on the calling thread.
#pragma once

#include "vorn-test/run-until.hh"
#include "vorn/future.hh"

#include <optional>

namespace vorn::test {

// The future's outcome once it is there; empty when run_until timed out (the test has failed).
template <class R>
std::optional<likely<R>> await(boost::asio::io_context& ioc, future<R>&& f)
{
    std::optional<likely<R>> out;
    f.async_wait(ioc.get_executor(), [&](likely<R>&& l) { out.emplace(std::move(l)); });
    run_until(ioc, [&] { return out.has_value(); });
    return out;
}

} // namespace vorn::test
