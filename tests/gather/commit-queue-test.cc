// ctest-labels: tsan
// A project's commit queue: one job at a time, in the order each poster posted them, every job
// once, whether the draining thread lingers or leaves at once; a job posted during the linger
// is handed to the lingering thread; the jobs waiting together are one group.
#include "gather/commit-queue.hh"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace vorn;

namespace {

struct record {
    std::mutex m;
    std::vector<std::vector<int>> seen; // per poster, the job numbers in the order they ran
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

} // namespace

class CommitQueue : public testing::TestWithParam<int> {};

TEST_P(CommitQueue, RunsJobsOneAtATimeInPostOrder)
{
    boost::asio::thread_pool pool(4);
    auto q =
        std::make_shared<commit_queue>(pool.get_executor(), std::chrono::microseconds(GetParam()));
    constexpr int posters = 4, per_poster = 300;
    record r;
    r.seen.resize(posters);
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_poster; ++i) {
                q->post([&r, t, i] {
                    if (r.inside.fetch_add(1) != 0)
                        r.overlapped = true;
                    {
                        std::lock_guard<std::mutex> lk(r.m);
                        r.seen[static_cast<std::size_t>(t)].push_back(i);
                    }
                    r.inside.fetch_sub(1);
                });
                if (i % 50 == 0)
                    std::this_thread::yield(); // let the queue run dry now and then
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // A last job tells when everything before it has run.
    std::promise<void> done;
    q->post([&done] { done.set_value(); });
    done.get_future().wait();
    pool.join();
    EXPECT_FALSE(r.overlapped);
    for (int t = 0; t < posters; ++t) {
        const auto& s = r.seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(s.size(), static_cast<std::size_t>(per_poster)) << "poster " << t;
        for (int i = 0; i < per_poster; ++i)
            EXPECT_EQ(s[static_cast<std::size_t>(i)], i) << "poster " << t;
    }
}

// 0: the draining thread leaves as soon as the queue is empty; 200: it waits for more.
INSTANTIATE_TEST_SUITE_P(Linger, CommitQueue, testing::Values(0, 200));

TEST(CommitQueueIdle, JobPostedAfterTheDrainerLeftStillRuns)
{
    boost::asio::thread_pool pool(2);
    auto q = std::make_shared<commit_queue>(pool.get_executor(), std::chrono::microseconds(0));
    for (int round = 0; round < 3; ++round) {
        std::promise<int> p;
        auto f = p.get_future();
        q->post([&p, round] { p.set_value(round); });
        EXPECT_EQ(f.get(), round);
        // Wait until the drain has ended: the pool is idle once a plain post runs alone.
        std::promise<void> idle;
        boost::asio::post(pool, [&idle] { idle.set_value(); });
        idle.get_future().wait();
    }
    pool.join();
}

// A job posted while the drainer lingers wakes it and runs there, without a new trip through
// the pool; the linger is long enough that the drainer never leaves between the rounds.
TEST(CommitQueueIdle, JobPostedDuringTheLingerRunsOnTheLingeringThread)
{
    boost::asio::thread_pool pool(4);
    auto q = std::make_shared<commit_queue>(pool.get_executor(), std::chrono::seconds(1));
    std::vector<std::thread::id> ran;
    for (int round = 0; round < 20; ++round) {
        std::promise<void> p;
        q->post([&] {
            ran.push_back(std::this_thread::get_id());
            p.set_value();
        });
        p.get_future().wait();
    }
    pool.join();
    ASSERT_EQ(ran.size(), 20u);
    for (const auto& id : ran)
        EXPECT_EQ(id, ran.front());
}

// The drainer takes what is waiting as one group and ends each group before it looks again:
// jobs posted while a group runs form the next group, whole.
TEST(CommitQueueGroups, JobsWaitingTogetherAreOneGroup)
{
    boost::asio::thread_pool pool(2);
    std::vector<int> groups; // jobs per group, written by the drainer only
    int in_group = 0;
    auto q = std::make_shared<commit_queue>(pool.get_executor(), std::chrono::microseconds(0), [&] {
        groups.push_back(in_group);
        in_group = 0;
    });
    std::promise<void> started, posted, done;
    auto all_posted = posted.get_future();
    q->post([&] {
        started.set_value();
        all_posted.wait();
        ++in_group;
    });
    started.get_future().wait(); // the first group is taken: the first job alone
    for (int i = 0; i < 5; ++i)
        q->post([&] { ++in_group; });
    q->post([&] { done.set_value(); });
    posted.set_value();
    done.get_future().wait();
    pool.join();
    EXPECT_EQ(groups, (std::vector<int>{1, 5}));
}

// A linger that catches nothing is not repeated for a job that comes long after: that job's
// thread goes back to the pool at once. A job that comes soon after the queue ran empty makes
// the drainer linger again. The pool has one thread, so a plain post runs only once the drainer
// has left.
TEST(CommitQueueIdle, LingersOnlyWhileJobsComeWithinTheLinger)
{
    using clk = std::chrono::steady_clock;
    constexpr auto linger = std::chrono::milliseconds(800);
    boost::asio::thread_pool pool(1);
    auto q = std::make_shared<commit_queue>(pool.get_executor(), linger);
    auto run_job = [&] {
        std::promise<void> p;
        q->post([&p] { p.set_value(); });
        p.get_future().wait();
    };
    // How long after its job has run the drainer keeps the pool's thread.
    auto held_for = [&] {
        const auto t0 = clk::now();
        std::promise<void> idle;
        boost::asio::post(pool, [&idle] { idle.set_value(); });
        idle.get_future().wait();
        return clk::now() - t0;
    };
    run_job();
    EXPECT_GE(held_for(), linger / 2) << "the first drain lingers";
    // The linger ran out, and this job comes more than a linger after the queue ran empty.
    run_job();
    EXPECT_LT(held_for(), linger / 2) << "a linger that caught nothing is not repeated";
    // This one comes at once: lingering pays again.
    run_job();
    EXPECT_GE(held_for(), linger / 2);
    pool.join();
}
