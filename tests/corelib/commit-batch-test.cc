// One job of the catch-up: the commits of a reply loaded under one loader, where it stops, and
// what a failing commit in the middle of it leaves behind.
#include "vorn-test/edge-model-check.hh"
#include "vorn/commit-batch.hh"

#include <gtest/gtest.h>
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        edge_model m;
        commit_history h;
        std::stringbuf sb(reply);
        const auto r = load_commit_batch(m, sb, h, row.limits);
        EXPECT_EQ(r.loaded, row.loaded);
        EXPECT_FALSE(r.refused);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(h._base, row.loaded);
        EXPECT_EQ(sb.pubseekoff(0, std::ios::cur, std::ios::in), ends[row.loaded - 1]);
        EXPECT_EQ(published_edges(m), row.loaded);
    }
}

// With 12 held already, the commits 10, 11 and 13 take the history to 14.
TEST(CommitBatch, HeldCommitsAreSkipped)
{
    edge_model m;
    commit_history h{10, {12}};
    std::stringbuf sb(edge_commit(10) + edge_commit(11) + edge_commit(13) + edge_commit(14));
    const auto r = load_commit_batch(m, sb, h, {14, 1000, 101, 100});
    EXPECT_EQ(r.loaded, 3u);
    EXPECT_EQ(h, (commit_history{14, {}}));
    EXPECT_EQ(published_edges(m), 3u);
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
        {"truncated payload", whole.substr(0, whole.size() - 3), false, "commit file no delta"},
        {"truncated header", whole.substr(0, 3), false, "commit file no commit info"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        edge_model m;
        commit_history h;
        std::stringbuf sb(two + row.rest);
        const auto r = load_commit_batch(m, sb, h, {4, 1000, 101, 100});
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
