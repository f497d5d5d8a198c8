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
    // The count also holds references that a thread keeps for its next executors.
    EXPECT_GE(a1.words()->refs.load(), 2u) << "the service and a1";
    {
        vorn::weak_executor a2(asio::any_io_executor(a.get_executor()));
        EXPECT_EQ(a1.words(), a2.words());
        EXPECT_GE(a1.words()->refs.load(), 3u) << "the service, a1 and a2";
    }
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

// References are counted in batches per thread: executors made on one thread and ended on
// others, some after their context is gone, keep the pair counted while any of them lives and
// free it once (the sanitizer builds check the rest).
TEST(WeakExecutorStress, ReferencesMadeOnOneThreadEndOnOthers)
{
    for (int round = 0; round < 20; ++round) {
        auto ioc = std::make_unique<asio::io_context>();
        std::vector<std::unique_ptr<vorn::weak_executor>> ws;
        for (int i = 0; i < 300; ++i)
            ws.push_back(std::make_unique<vorn::weak_executor>(ioc->get_executor()));
        vorn::weak_executor_PRIV::word_pair* pair = ws.front()->words();
        EXPECT_GE(pair->refs.load(), 301u) << "the service and every executor";
        std::atomic<int> ended{0};
        std::vector<std::thread> enders;
        for (int t = 0; t < 3; ++t)
            enders.emplace_back([&, t] {
                // The first half of each share while the context lives, with executors of the
                // thread's own made and ended in between.
                for (std::size_t i = t; i < 150; i += 3) {
                    vorn::weak_executor own(ioc->get_executor());
                    ws[i].reset();
                    ++ended;
                }
            });
        for (auto& e : enders)
            e.join();
        EXPECT_GE(pair->refs.load(), 151u) << "the service and the executors left";
        ioc.reset();
        enders.clear();
        for (int t = 0; t < 3; ++t)
            enders.emplace_back([&, t] {
                for (std::size_t i = 150 + t; i < ws.size(); i += 3) {
                    EXPECT_FALSE(ws[i]->try_enter());
                    ws[i].reset();
                }
            });
        for (auto& e : enders)
            e.join();
        EXPECT_EQ(ended.load(), 150);
    }
}

} // namespace
