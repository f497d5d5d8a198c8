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

// The time between interrupts decides: less than 2 s forces the stop, 2 s or more only
// restarts the window. The handler is driven directly, with the last interrupt moved back.
TEST(StopSignal, InterruptWindow)
{
    using namespace std::chrono_literals;
    const std::pair<std::vector<std::chrono::milliseconds>, std::vector<int>> cases[] = {
        {{500ms}, {1, 2}}, {{1900ms}, {1, 2}},         {{2000ms}, {1}},
        {{3000ms}, {1}},   {{3000ms, 1000ms}, {1, 2}}, {{3000ms, 2500ms, 100ms}, {1, 2}},
    };
    for (const auto& [gaps, expect] : cases) {
        vorn::stop_signal s;
        std::vector<int> levels;
        s.cb = [&](int level) { levels.push_back(level); };
        s.on_signal({}, SIGINT);
        for (auto gap : gaps) {
            s.last_sigint -= gap;
            s.on_signal({}, SIGINT);
        }
        EXPECT_EQ(levels, expect) << gaps.size() << " gaps, the first " << gaps[0].count();
        EXPECT_EQ(s.stop_state.load(), expect.back());
    }
}

TEST(StopSignal, WaitErrors)
{
    vorn::stop_signal s;
    bool called = false;
    s.cb = [&](int) { called = true; };
    testing::internal::CaptureStderr();
    s.on_signal(boost::asio::error::operation_aborted, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    s.on_signal(boost::asio::error::connection_reset, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to wait signal: " +
                  boost::system::error_code(boost::asio::error::connection_reset).message() + "\n");
    EXPECT_FALSE(called);
    EXPECT_EQ(s.stop_state.load(), 0);
}

TEST(StopSignal, StopWithoutSignalJoinsTheThread)
{
    vorn::stop_signal s;
    bool called = false;
    s.cb = [&](int) { called = true; };
    testing::internal::CaptureStderr();
    s.start();
    s.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(s.thread.joinable());
    EXPECT_FALSE(called);
    EXPECT_EQ(s.stop_state.load(), 0);
}

} // namespace
