// ctest-labels: tsan
// A project's commit queue: one job at a time, in the order each poster posted them, every job
// once, on one warm thread that a job wakes; the jobs waiting together are one group; a thread
// that ran idle ends and the next job starts another; closing runs what was posted.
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

// Posts a job and waits for it; the thread it ran on.
std::thread::id run_one(commit_queue& q)
{
    std::promise<std::thread::id> p;
    q.post([&p] { p.set_value(std::this_thread::get_id()); });
    return p.get_future().get();
}

} // namespace

class CommitQueue : public testing::TestWithParam<int> {};

TEST_P(CommitQueue, RunsJobsOneAtATimeInPostOrder)
{
    auto q = std::make_shared<commit_queue>(std::chrono::milliseconds(GetParam()));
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
    EXPECT_FALSE(r.overlapped);
    for (int t = 0; t < posters; ++t) {
        const auto& s = r.seen[static_cast<std::size_t>(t)];
        ASSERT_EQ(s.size(), static_cast<std::size_t>(per_poster)) << "poster " << t;
        for (int i = 0; i < per_poster; ++i)
            EXPECT_EQ(s[static_cast<std::size_t>(i)], i) << "poster " << t;
    }
}

// 0: the thread ends as soon as the queue is empty, so posts keep starting new ones; 200: it
// waits for more.
INSTANTIATE_TEST_SUITE_P(Idle, CommitQueue, testing::Values(0, 200));

// Jobs that come while the thread waits run on that same thread.
TEST(CommitQueueThread, JobsRunOnOneThreadWhileItWaits)
{
    auto q = std::make_shared<commit_queue>(std::chrono::seconds(10));
    std::vector<std::thread::id> ran;
    for (int round = 0; round < 20; ++round)
        ran.push_back(run_one(*q));
    for (const auto& id : ran) {
        EXPECT_EQ(id, ran.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

// A thread that ran idle has ended; a job posted after that, and closing then, still run it.
// Closing runs every job posted before it, including ones waiting behind a running job.
TEST(CommitQueueThread, JobsPostedAfterTheThreadEndedOrBeforeCloseRun)
{
    auto q = std::make_shared<commit_queue>(std::chrono::milliseconds(1));
    for (int round = 0; round < 3; ++round) {
        EXPECT_NE(run_one(*q), std::this_thread::get_id());
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // longer than the idle
    }
    std::promise<void> release;
    auto released = release.get_future();
    std::atomic<int> count{0};
    q->post([&] {
        released.wait();
        ++count;
    });
    for (int i = 0; i < 10; ++i)
        q->post([&] { ++count; });
    // The first job is still held when close begins to wait.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.set_value();
    });
    q->close();
    EXPECT_EQ(count.load(), 11);
    releaser.join();
    // Closed, the queue still takes jobs.
    EXPECT_NE(run_one(*q), std::this_thread::get_id());
}

// The thread takes what is waiting as one group and ends each group before it looks again:
// jobs posted while a group runs form the next group, whole.
TEST(CommitQueueGroups, JobsWaitingTogetherAreOneGroup)
{
    std::vector<int> groups; // jobs per group, written by the queue's thread only
    int in_group = 0;
    auto q = std::make_shared<commit_queue>(std::chrono::seconds(10), [&] {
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
    q->close();
    EXPECT_EQ(groups, (std::vector<int>{1, 5}));
}
