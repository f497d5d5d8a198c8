// The server's model and a client's edge model fed the same add_edge_ commits: every commit the
// server accepts replays in the client, with the new node ids the server gave, and both end up
// with the same nodes and links; a client that starts from the server's snapshot agrees too.
#include "gather/model.hh"
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/seed.hh"
#include "vorn/streambuf.hh"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <set>

namespace {

using namespace vorn;
using vorn::test::expand;
using vorn::test::expanded;
using DT = delta_type;

template <DT T>
std::string encode(const delta<T>& d)
{
    std::stringbuf sb;
    EXPECT_TRUE((delta_traits<void, T>::save(d, sb)));
    return sb.str();
}

// Prepares the delta on the server model and makes it final when accepted; the commit's first
// node id goes to `nid0`.
template <DT T>
bool server_commit(gather_model& m, const delta<T>& d, node_id& nid0)
{
    nid0 = m.last_nid() + 1;
    std::stringbuf sb(encode(d));
    std::unique_lock<std::mutex> none;
    const bool ok = m.prepare_delta(static_cast<std::uint16_t>(T), none, sb);
    if (ok)
        m.apply_modifications();
    else
        m.discard_modifications();
    return ok;
}

// The server's graph in the form of the client's expansion (no properties here).
expanded server_graph(const gather_model& m)
{
    expanded x;
    for (const auto& [id, rec] : m.nodes()) {
        x.attr[id] = rec.attr;
        x.nbrs[id];
    }
    for (const auto& l : m.links()) {
        x.nbrs[l.first].insert(l.second);
        x.nbrs[l.second].insert(l.first);
    }
    return x;
}

// The client model built from the server's snapshot. (The commits here bypass the archive,
// so the snapshot counts none of them; a failure shows as a different graph.)
expanded from_snapshot(const gather_model& m)
{
    std::unique_lock<std::mutex> lck(m.mutex(), std::defer_lock);
    mem_file snap = m.dump(lck);
    edge_model c;
    {
        edge_model::loader l(c);
        auto sb = make_streambuf(std::move(snap));
        l.init(*sb);
    }
    edge_model::updater u(c);
    EXPECT_TRUE(u.apply());
    EXPECT_MODEL_SOUND(c);
    return expand(c);
}

node_attr random_attr(std::mt19937& rng)
{
    return vorn::test::at(static_cast<int>(rng() % 64), static_cast<int>(rng() % 64),
                          static_cast<int>(rng() % 8), rng() % 4 == 0 ? rng() % 0x20000 : 0);
}

TEST(ModelClientAgree, RandomAddEdgeCommits)
{
    const std::uint32_t seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    std::uint32_t cycles = 0, refused = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
        gather_model srv;
        edge_model cli;
        std::vector<node_id> ids;
        std::uint32_t commits = 0;
        std::vector<mem_file> batch;
        auto catch_up = [&] {
            ASSERT_TRUE(vorn::test::replay(cli, batch)) << "up to commit " << commits - 1;
            batch.clear();
            ASSERT_EQ(expand(cli), server_graph(srv)) << "client:\n"
                                                      << describe(expand(cli)) << "server:\n"
                                                      << describe(server_graph(srv));
            EXPECT_MODEL_SOUND(cli);
        };
        for (int step = 0; step < 60; ++step) {
            const node_id next = srv.last_nid() + 1;
            auto pick_end = [&](link_id other) -> link_id {
                const auto r = rng() % 20;
                if (ids.empty() || r < 7)
                    return {};
                if (r < 10 && other.first != 0)
                    return other; // back to where the chain starts
                if (r == 10)
                    return {next + static_cast<node_id>(rng() % 4), 0}; // an id not yet given
                return {ids[rng() % ids.size()], 0};
            };
            delta<DT::add_edge_> d;
            d.left = pick_end({});
            d.right = pick_end(d.left);
            const std::size_t n = 2 + rng() % 5;
            for (std::size_t i = 0; i < n; ++i)
                d.nodes.push_back(random_attr(rng));
            if (d.left.first != 0)
                d.nodes.front() = {};
            if (d.right.first != 0)
                d.nodes.back() = {};
            node_id nid0 = 0;
            if (!server_commit(srv, d, nid0)) {
                ++refused;
                continue;
            }
            cycles += d.left.first != 0 && d.left == d.right;
            batch.push_back(vorn::test::commit_file(d, nid0, commits++));
            for (node_id id = nid0; id <= srv.last_nid(); ++id)
                ids.push_back(id);
            // The client takes the commits in batches of a few, as it fetches them.
            if (rng() % 3 == 0) {
                ASSERT_NO_FATAL_FAILURE(catch_up());
            }
        }
        ASSERT_NO_FATAL_FAILURE(catch_up());
        EXPECT_EQ(from_snapshot(srv), server_graph(srv))
            << describe(from_snapshot(srv)) << "server:\n"
            << describe(server_graph(srv));
        EXPECT_GT(commits, 0u);
    }
    // Commits the server refused, and chains that return to their start among the accepted
    // ones, were part of the run (a single round of 60 may draw no refusal).
    EXPECT_GT(refused, 0u);
    EXPECT_GT(cycles, 0u);
}

TEST(ModelClientAgree, DeletionPathsThroughSeveralNodes)
{
    // Two edges meeting at vertex 6: 1-2-3-4-5-6 and 6-7-8-9. Every node of a deletion path
    // between its first and its last goes, on one edge or through the vertex where two meet; an
    // end repeated at once goes too. Both models must agree on the outcome.
    struct path_case {
        std::vector<node_id> path;
        std::set<node_id> gone;
    };
    const path_case cases[] = {
        {{2, 3, 4}, {3}},
        {{2, 3, 4, 5}, {3, 4}},
        {{1, 2, 3, 4, 5}, {2, 3, 4}},
        {{5, 4, 3, 2}, {4, 3}},
        {{3, 4, 5, 6}, {4, 5}},          // stops at a vertex that keeps its other edge
        {{7, 8, 9, 9}, {8, 9}},          // the last node, without another edge, goes with it
        {{1, 1, 2, 3}, {1, 2}},          // a marked start
        {{5, 6, 7}, {6}},                // through the vertex: both of its edges are cut
        {{4, 5, 6, 7, 8}, {5, 6, 7}},    // several inner nodes on both sides of it
        {{2, 3, 4, 0, 7, 8, 9}, {3, 8}}, // two paths
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        gather_model srv;
        edge_model cli;
        std::vector<mem_file> files;
        auto commit = [&](const auto& d) {
            node_id nid0 = 0;
            const bool ok = server_commit(srv, d, nid0);
            if (ok)
                files.push_back(
                    vorn::test::commit_file(d, nid0, static_cast<std::uint32_t>(files.size())));
            return ok;
        };
        delta<DT::add_edge_> a;
        for (int i = 0; i < 6; ++i)
            a.nodes.push_back(vorn::test::at(i, 0, 0));
        ASSERT_TRUE(commit(a));
        delta<DT::add_edge_> b;
        b.left = {6, 0};
        b.nodes = {{}, vorn::test::at(6, 1, 0), vorn::test::at(7, 2, 0), vorn::test::at(8, 3, 0)};
        ASSERT_TRUE(commit(b));
        const expanded before = server_graph(srv);
        delta<DT::del_patch_> d;
        d.nodes = c.path;
        ASSERT_TRUE(commit(d));
        ASSERT_TRUE(vorn::test::replay(cli, files));
        EXPECT_MODEL_SOUND(cli);
        const expanded after = server_graph(srv);
        std::set<node_id> gone;
        for (const auto& [n, attr] : before.attr)
            if (!after.attr.contains(n))
                gone.insert(n);
        EXPECT_EQ(gone, c.gone);
        EXPECT_EQ(expand(cli), after) << "client:\n"
                                      << describe(expand(cli)) << "server:\n"
                                      << describe(after);
    }
}

TEST(ModelClientAgree, EmptyProjectSnapshot)
{
    // The snapshot of a project without commits holds nothing: the client's loader reads it and
    // reports its 0 commits, and the model stays empty.
    gather_model srv;
    std::unique_lock<std::mutex> lck(srv.mutex(), std::defer_lock);
    mem_file snap = srv.dump(lck);
    EXPECT_GT(snap.size(), 0u);
    edge_model cli;
    edge_model::loader l(cli);
    auto sb = make_streambuf(std::move(snap));
    EXPECT_EQ(l.init(*sb), 0u);
    EXPECT_TRUE(cli._nodes_d.empty() && cli._vertices_d.empty() && cli._edges_d.empty() &&
                cli._props_d.empty() && cli._logs_d.empty());
}

} // namespace
