// One job of the catch-up: the commits of a reply loaded under one loader, where it stops, and
// what a failing commit in the middle of it leaves behind; read from the stream itself or
// decoded ahead, by a job that ran before or by the batch itself.
#include "vorn-test/edge-model-check.hh"
#include "vorn/commit-batch.hh"
#include "vorn/commit-prefetch.hh"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {
namespace {

using vorn::test::at;

// The commit with this id: an edge of two new nodes at its own y.
std::string edge_commit(std::uint32_t id)
{
    delta<delta_type::add_edge_> d;
    d.nodes = {at(0, static_cast<int>(id)), at(1, static_cast<int>(id))};
    return vorn::test::read_all(vorn::test::commit_file(d, 1 + 2 * id, id));
}

// How a batch gets its commits.
enum class source { stream, decoded_ahead, decoded_in_batch, no_job_posted };

const source all_sources[] = {source::stream, source::decoded_ahead, source::decoded_in_batch,
                              source::no_job_posted};

const char* name(source s)
{
    return s == source::stream          ? "from the stream"
           : s == source::decoded_ahead ? "decoded ahead"
           : s == source::no_job_posted ? "the pool refuses the job"
                                        : "decoded in the batch";
}

// One batch over reply: directly from the stream, or through a prefetch whose job ran to its
// limits before the batch, whose job never runs, or whose jobs cannot be posted at all.
commit_batch_result run_batch(source how, edge_model& m, const std::string& reply,
                              commit_history& h, const commit_batch_limits& limits)
{
    auto sb = std::make_shared<std::stringbuf>(reply);
    if (how == source::stream)
        return load_commit_batch(m, *sb, h, limits);
    std::vector<std::function<void()>> jobs;
    auto src = std::make_shared<commit_prefetch>(sb, [&jobs, how](std::function<void()> job) {
        if (how == source::no_job_posted)
            throw std::bad_alloc();
        jobs.push_back(std::move(job));
    });
    src->start();
    if (how == source::decoded_ahead)
        for (std::size_t k = 0; k < jobs.size(); ++k)
            jobs[k]();
    return load_commit_batch(m, *src, h, limits);
}

// The edges a loaded batch publishes.
std::size_t published_edges(edge_model& m)
{
    {
        edge_model::updater u(m);
        EXPECT_TRUE(u.apply());
    }
    return m._edges.size();
}

TEST(CommitBatch, StopsAtItsLimits)
{
    std::string reply;
    std::vector<std::size_t> ends; // the stream position after each commit
    for (std::uint32_t id = 0; id < 8; ++id)
        ends.push_back((reply += edge_commit(id)).size());
    const double size = static_cast<double>(reply.size());
    struct Row {
        const char* name;
        commit_batch_limits limits;
        std::uint32_t loaded;
    };
    const std::vector<Row> rows = {
        {"to upto", {5, reply.size(), 101, 100}, 5},
        {"to max", {8, reply.size(), 101, 3}, 3},
        // The share is reached by the fourth commit's end exactly.
        {"at the share", {8, reply.size(), static_cast<double>(ends[3]) * 100 / size, 100}, 4},
        {"just past the share",
         {8, reply.size(), static_cast<double>(ends[3] + 1) * 100 / size, 100},
         5},
    };
    for (const source how : all_sources)
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(name(how));
            edge_model m;
            commit_history h;
            const auto r = run_batch(how, m, reply, h, row.limits);
            EXPECT_EQ(r.loaded, row.loaded);
            EXPECT_FALSE(r.refused);
            EXPECT_FALSE(r.error);
            EXPECT_EQ(h._base, row.loaded);
            EXPECT_EQ(r.end, ends[row.loaded - 1]);
            EXPECT_EQ(published_edges(m), row.loaded);
        }
}

// With 12 held already, the commits 10, 11 and 13 take the history to 14.
TEST(CommitBatch, HeldCommitsAreSkipped)
{
    for (const source how : all_sources) {
        SCOPED_TRACE(name(how));
        edge_model m;
        commit_history h{10, {12}};
        const auto r =
            run_batch(how, m, edge_commit(10) + edge_commit(11) + edge_commit(13) + edge_commit(14),
                      h, {14, 1000, 101, 100});
        EXPECT_EQ(r.loaded, 3u);
        EXPECT_EQ(h, (commit_history{14, {}}));
        EXPECT_EQ(published_edges(m), 3u);
    }
}

// A failing third commit: the two before it stay loaded and counted, it is reported, and a
// commit out of order is not loaded at all. The rest of the reply follows the third commit.
TEST(CommitBatch, AFailureInTheMiddleKeepsWhatCameBefore)
{
    delta<delta_type::add_edge_> lone;
    lone.nodes = {at(9, 9)};
    const std::string two = edge_commit(0) + edge_commit(1);
    const std::string whole = edge_commit(2);
    struct Row {
        const char* name;
        std::string rest;
        bool refused;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"refused by the model",
         vorn::test::read_all(vorn::test::commit_file(lone, 5, 2)) + edge_commit(3), true, ""},
        {"out of order", edge_commit(3) + edge_commit(2), true, ""},
        // Its order is judged before its payload, also when that payload was decoded ahead.
        {"out of order and truncated", edge_commit(3).substr(0, whole.size() - 3), true, ""},
        {"truncated payload", whole.substr(0, whole.size() - 3), false, "commit file no delta"},
        {"truncated header", whole.substr(0, 3), false, "commit file no commit info"},
    };
    for (const source how : all_sources)
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(name(how));
            edge_model m;
            commit_history h;
            const auto r = run_batch(how, m, two + row.rest, h, {4, 1000, 101, 100});
            EXPECT_EQ(r.loaded, 2u);
            EXPECT_EQ(r.refused, row.refused);
            EXPECT_EQ(h, (commit_history{2, {}}));
            if (*row.error) {
                ASSERT_TRUE(r.error);
                try {
                    std::rethrow_exception(r.error);
                } catch (const std::exception& e) {
                    EXPECT_STREQ(e.what(), row.error);
                }
            } else {
                EXPECT_FALSE(r.error);
            }
            EXPECT_EQ(published_edges(m), 2u);
        }
}

} // namespace
} // namespace vorn
