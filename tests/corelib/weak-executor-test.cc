// ctest-labels: tsan
#include "vorn/weak-executor.hh"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

TEST(WeakExecutor, TracksWorkUntilDestroyed)
{
    asio::io_context ioc;
    auto wex = std::make_optional<vorn::weak_executor>(ioc.get_executor());
    ioc.poll();
    EXPECT_FALSE(ioc.stopped()) << "the weak executor should keep run() going";
    wex.reset();
    ioc.poll();
    EXPECT_TRUE(ioc.stopped());
}

TEST(WeakExecutor, OneWordPairPerContext)
{
    asio::io_context a, b;
    vorn::weak_executor a1(a.get_executor());
    vorn::weak_executor b1(b.get_executor());
    EXPECT_NE(a1.words(), b1.words());
    const unsigned holders = a1.words()->refs.load();
    {
        vorn::weak_executor a2(asio::any_io_executor(a.get_executor()));
        EXPECT_EQ(a1.words(), a2.words());
        EXPECT_GE(a1.words()->refs.load(), holders + 1);
    }
    EXPECT_LE(a1.words()->refs.load(), holders + 1);
    EXPECT_GE(a1.words()->refs.load(), 2u) << "the service and a1";
}

// Outliving the context: entering fails, and destruction neither reports the finished work to
// the freed context nor leaks or double-frees the word pair (the sanitizer builds check both).
TEST(WeakExecutor, OutlivesItsContext)
{
    std::vector<std::unique_ptr<vorn::weak_executor>> left;
    {
        asio::io_context ioc;
        asio::thread_pool pool(1);
        left.push_back(std::make_unique<vorn::weak_executor>(ioc.get_executor()));
        left.push_back(std::make_unique<vorn::weak_executor>(pool.get_executor()));
        for (auto& w : left) {
            ASSERT_TRUE(w->try_enter());
            w->leave();
        }
        pool.stop();
    }
    for (auto& w : left) {
        EXPECT_EQ(w->words()->use.load() & 1, 1u);
        EXPECT_FALSE(w->try_enter());
    }
    left.clear();
}

// The context's shutdown waits for a user that is inside, and nobody enters after it began.
TEST(WeakExecutor, ShutdownWaitsForTheUserInside)
{
    auto ioc = std::make_unique<asio::io_context>();
    vorn::weak_executor inside(ioc->get_executor());
    std::optional<vorn::weak_executor> late(std::in_place, ioc->get_executor());
    ASSERT_TRUE(inside.try_enter());
    std::atomic<bool> left{false};
    std::thread closer([&] {
        ioc.reset();
        EXPECT_TRUE(left.load()) << "shutdown returned while a user was inside";
    });
    while (!(inside.words()->use.load() & 1))
        std::this_thread::yield();
    EXPECT_FALSE(late->try_enter());
    // Still inside, the tracked executor may be used.
    asio::post(inside.tracked(), [] {});
    left = true;
    inside.leave();
    closer.join();
    late.reset();
}

TEST(WeakExecutorStress, EnteringRacesTheShutdown)
{
    for (int round = 0; round < 50; ++round) {
        auto ioc = std::make_unique<asio::io_context>();
        std::atomic<int> entered{0};
        std::atomic<bool> go{false};
        std::vector<std::unique_ptr<vorn::weak_executor>> ws;
        for (int t = 0; t < 4; ++t)
            ws.push_back(std::make_unique<vorn::weak_executor>(ioc->get_executor()));
        std::vector<std::thread> users;
        for (int t = 0; t < 4; ++t)
            users.emplace_back([&, &w = *ws[t]] {
                while (!go)
                    std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    if (!w.try_enter())
                        break;
                    ++entered;
                    asio::post(w.tracked(), [] {});
                    w.leave();
                }
            });
        go = true;
        ioc.reset(); // queued handlers are destroyed unrun
        for (auto& u : users)
            u.join();
        EXPECT_LE(entered.load(), 800);
    }
}

} // namespace
