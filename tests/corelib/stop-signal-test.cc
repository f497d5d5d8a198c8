// ctest-labels: tsan
#include "vorn/stop-signal.hh"

#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Raises the signals one by one, each after the callback has answered the one before (the last
// signal of a row is the one that gives level 2), and returns the levels the callback received.
std::vector<int> levels_after(const std::vector<int>& signals)
{
    vorn::stop_signal s;
    std::vector<int> levels;
    std::promise<void> called;
    s.cb = [&](int level) {
        levels.push_back(level);
        called.set_value();
    };
    s.start();
    for (int sig : signals) {
        called = std::promise<void>();
        std::future<void> next = called.get_future();
        std::raise(sig);
        next.wait();
    }
    s.stop();
    EXPECT_EQ(s.stop_state.load(), levels.empty() ? 0 : levels.back());
    return levels;
}

TEST(StopSignal, Levels)
{
    // Back-to-back signals lie well within the 2 s of a second SIGINT.
    const std::pair<std::vector<int>, std::vector<int>> cases[] = {
        {{SIGINT}, {1}},
        {{SIGINT, SIGINT}, {1, 2}},
        {{SIGTERM}, {2}},
        {{SIGINT, SIGTERM}, {1, 2}},
    };
    for (const auto& [signals, expect] : cases)
        EXPECT_EQ(levels_after(signals), expect) << signals.size() << " signals";
}

TEST(StopSignal, StopWithoutSignalJoinsTheThread)
{
    vorn::stop_signal s;
    bool called = false;
    s.cb = [&](int) { called = true; };
    s.start();
    s.stop();
    EXPECT_FALSE(s.thread.joinable());
    EXPECT_FALSE(called);
    EXPECT_EQ(s.stop_state.load(), 0);
}

} // namespace
