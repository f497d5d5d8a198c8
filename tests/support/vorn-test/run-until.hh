// Runs an io_context on the calling thread until a condition holds, for tests that drive
// asynchronous calls step by step. A timeout fails the test (through GoogleTest).
#pragma once

#include "vorn/asio.hh"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>

namespace vorn::test {

// Runs the context until pred holds; fails the test after the timeout and gives false.
inline bool run_until(boost::asio::io_context& ioc, const std::function<bool()>& pred,
                      std::chrono::seconds timeout = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (ioc.stopped())
            ioc.restart();
        ioc.run_one_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out";
            return false;
        }
    }
    return true;
}

} // namespace vorn::test
