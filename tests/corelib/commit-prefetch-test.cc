// ctest-labels: tsan
// A reply decoded ahead by pool jobs while batches on the same pool replay it: every commit
// reaches the model once and in order, across the pauses at the limits and the restarts.
#include "vorn-test/edge-model-check.hh"
#include "vorn/commit-batch.hh"
#include "vorn/commit-prefetch.hh"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <ios>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vorn {
namespace {

using vorn::test::at;

TEST(CommitPrefetch, BatchesReplayWhatJobsDecodeAhead)
{
    constexpr std::uint32_t count = 3000;
    std::string reply;
    std::vector<std::uint64_t> ends; // the stream position after each commit
    for (std::uint32_t id = 0; id < count; ++id) {
        delta<delta_type::add_edge_> d;
        d.nodes = {at(0, static_cast<int>(id)), at(1, static_cast<int>(id))};
        reply += vorn::test::read_all(vorn::test::commit_file(d, 1 + 2 * id, id));
        ends.push_back(reply.size());
    }
    struct Row {
        const char* name;
        std::uint32_t max_commits;
        std::uint64_t max_bytes;
    };
    const Row rows[] = {
        {"paused by the commits ahead", 300, 1u << 20},
        {"paused after every chunk", 100000, 1},
        {"never paused", 100000, 1u << 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        boost::asio::thread_pool pool(3);
        auto src = std::make_shared<commit_prefetch>(
            std::make_shared<std::stringbuf>(reply),
            [&pool](std::function<void()> job) { boost::asio::post(pool, std::move(job)); },
            row.max_commits, row.max_bytes);
        src->start();
        edge_model m;
        commit_history h;
        while (h._base < count) {
            std::promise<commit_batch_result> p;
            auto f = p.get_future();
            boost::asio::post(pool, [&] {
                p.set_value(load_commit_batch(m, *src, h, {count, reply.size(), 101, 700}));
            });
            const auto r = f.get();
            ASSERT_FALSE(r.refused);
            ASSERT_FALSE(r.error);
            ASSERT_GT(r.loaded, 0u);
            EXPECT_EQ(r.end, ends[h._base - 1]);
        }
        src->stop();
        pool.join();
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
        EXPECT_EQ(m._edges.size(), count);
    }
}

// The catch-up stops its prefetch when it ends, also early, and lets go of it while its job may
// still wait in the pool: the job then holds the prefetch alone and reads nothing more.
TEST(CommitPrefetch, AJobThatStartsAfterTheEndReadsNothing)
{
    delta<delta_type::add_edge_> d;
    d.nodes = {at(0, 0), at(1, 0)};
    auto sb =
        std::make_shared<std::stringbuf>(vorn::test::read_all(vorn::test::commit_file(d, 1, 0)));
    std::vector<std::function<void()>> jobs;
    {
        auto src = std::make_shared<commit_prefetch>(
            sb, [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); });
        src->start();
        src->stop();
    }
    ASSERT_EQ(jobs.size(), 1u);
    jobs.front()();
    jobs.clear(); // the last hold on the prefetch
    EXPECT_EQ(sb->pubseekoff(0, std::ios::cur, std::ios::in), 0);
    EXPECT_EQ(sb.use_count(), 1);
}

} // namespace
} // namespace vorn
