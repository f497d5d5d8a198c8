// Replays of every delta type on small hand-built models.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn;
using vorn::test::at;
using vorn::test::commit_file;
using vorn::test::describe;
using vorn::test::expand;
using nbr = std::set<node_id>;
using DT = delta_type;

template <DT T>
bool play(edge_model& m, const delta<T>& d, node_id nid0 = 0)
{
    return vorn::test::replay(m, {commit_file(d, nid0)});
}

// A chain of n new nodes nid0 .. nid0+n-1 at x = 1 .. n.
delta<DT::add_edge_> chain(int n, int x0 = 1)
{
    delta<DT::add_edge_> d;
    for (int i = 0; i < n; ++i)
        d.nodes.push_back(at(x0 + i));
    return d;
}

std::map<node_id, nbr> neighbours(const edge_model& m)
{
    return expand(m).nbrs;
}

TEST(EdgeModelLoad, AddEdgeNumbersNewNodesInChainOrder)
{
    edge_model m;
    ASSERT_TRUE(play(m, chain(3), 10));
    EXPECT_EQ(neighbours(m), (std::map<node_id, nbr>{{10, {11}}, {11, {10, 12}}, {12, {11}}}));
    EXPECT_EQ(m._vertices.size(), 2u);

    // An existing left end at an inner node splits its edge; the inner node is nid0.
    auto d = chain(3, 20);
    d.left = {11, 0};
    d.nodes[0] = at(2);
    ASSERT_TRUE(play(m, d, 20));
    EXPECT_EQ(neighbours(m),
              (std::map<node_id, nbr>{
                  {10, {11}}, {11, {10, 12, 20}}, {12, {11}}, {20, {11, 21}}, {21, {20}}}));
    EXPECT_EQ(m._vertices.size(), 4u);
    EXPECT_MODEL_SOUND(m);

    // Malformed or unusable ends are refused and nothing is published.
    auto before = expand(m);
    for (link_id end : {link_id{5, 7}, link_id{12, 12}, link_id{12, 10}, link_id{99, 0}}) {
        auto bad = chain(3, 40);
        bad.left = end;
        EXPECT_FALSE(play(m, bad, 40)) << end;
    }
    EXPECT_FALSE(play(m, chain(1), 40));
    EXPECT_EQ(expand(m), before);
    EXPECT_MODEL_SOUND(m);
}

TEST(EdgeModelLoad, AddEdgeCycleThroughOneNode)
{
    // A chain that leaves an existing node and returns to it: the second-last node becomes a
    // vertex, so the cycle is two edges, and the new nodes keep their ids in chain order.
    const node_attr z{};
    struct cycle_case {
        node_id through;
        int inner;
        std::map<node_id, nbr> want;
    };
    const std::vector<cycle_case> cases = {
        {3, 2, {{1, {2}}, {2, {1, 3}}, {3, {2, 20, 21}}, {20, {3, 21}}, {21, {20, 3}}}},
        {3,
         3,
         {{1, {2}}, {2, {1, 3}}, {3, {2, 20, 22}}, {20, {3, 21}}, {21, {20, 22}}, {22, {21, 3}}}},
        // Through an inner node, which is split first.
        {2, 2, {{1, {2}}, {2, {1, 3, 20, 21}}, {3, {2}}, {20, {2, 21}}, {21, {20, 2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.through << " " << c.inner);
        edge_model m;
        ASSERT_TRUE(play(m, chain(3), 1)); // 1-2-3
        delta<DT::add_edge_> d;
        d.left = d.right = {c.through, 0};
        d.nodes.push_back(z);
        for (int i = 0; i < c.inner; ++i)
            d.nodes.push_back(at(5 + i, 1));
        d.nodes.push_back(z);
        ASSERT_TRUE(play(m, d, 20));
        EXPECT_EQ(neighbours(m), c.want);
        EXPECT_TRUE(m._vertices.contains(19 + c.inner));
        EXPECT_EQ(m._vertices.at(19 + c.inner).attr, at(4 + c.inner, 1));
        EXPECT_NE(m._nodes.at(20).edge, 0u);
        EXPECT_MODEL_SOUND(m);
    }

    // x-y-x would link y to x twice: refused, as the server refuses it; x-x is skipped.
    edge_model m;
    ASSERT_TRUE(play(m, chain(3), 1));
    const auto before = expand(m);
    EXPECT_FALSE(play(m, delta<DT::add_edge_>{{3, 0}, {3, 0}, {z, at(5, 1), z}}, 20));
    EXPECT_EQ(expand(m), before);
    EXPECT_TRUE(play(m, delta<DT::add_edge_>{{3, 0}, {3, 0}, {z, z}}, 20));
    EXPECT_EQ(expand(m), before);
    EXPECT_MODEL_SOUND(m);
}

TEST(EdgeModelLoad, AddPropRootSplitsEdge)
{
    edge_model m;
    ASSERT_TRUE(play(m, chain(5), 1));
    delta<DT::add_prop_> root{{3, 0}, {}, "root=N1"};
    ASSERT_TRUE(play(m, root));
    EXPECT_TRUE(m._vertices.contains(3));
    EXPECT_EQ(m._edges.size(), 2u);
    EXPECT_EQ(m._props.find({3, "root"})->second, "N1");
    EXPECT_EQ(m._vertices.at(3).cc_root, 3u);
    EXPECT_MODEL_SOUND(m);

    // A property at a new node makes an isolated vertex nid0.
    ASSERT_TRUE(play(m, delta<DT::add_prop_>{{0, 0}, at(9, 9), "note"}, 50));
    EXPECT_TRUE(m._vertices.at(50).edges.empty());
    EXPECT_EQ(m._props.find({50, "note"})->second, "");
    // A second identical property, a segment and a missing node are refused.
    EXPECT_FALSE(play(m, delta<DT::add_prop_>{{50, 0}, {}, "note=x"}));
    EXPECT_FALSE(play(m, delta<DT::add_prop_>{{3, 2}, {}, "a=1"}));
    EXPECT_FALSE(play(m, delta<DT::add_prop_>{{77, 0}, {}, "a=1"}));

    ASSERT_TRUE(play(m, delta<DT::chg_prop_>{3, "root=N2"}));
    EXPECT_EQ(m._props.find({3, "root"})->second, "N2");
    EXPECT_FALSE(play(m, delta<DT::chg_prop_>{3, "absent=1"}));
    EXPECT_FALSE(play(m, delta<DT::chg_prop_>{0, "root=1"}));
    EXPECT_MODEL_SOUND(m);
}

TEST(EdgeModelLoad, AddPatchChainOffInnerNode)
{
    edge_model m;
    ASSERT_TRUE(play(m, chain(5), 1));
    delta<DT::add_patch_> p;
    p.nodes = {{at(3), 0}, {at(3, 1), 1}, {at(3, 2), 2}, {at(3, 3), 3}};
    p.links = {{1, {3, 0}}};
    p.props = {{4, "state=done"}, {log_line_node, "a log line"}};
    ASSERT_TRUE(play(m, p, 100));
    EXPECT_EQ(neighbours(m), (std::map<node_id, nbr>{{1, {2}},
                                                     {2, {1, 3}},
                                                     {3, {2, 4, 100}},
                                                     {4, {3, 5}},
                                                     {5, {4}},
                                                     {100, {3, 101}},
                                                     {101, {100, 102}},
                                                     {102, {101}}}));
    EXPECT_EQ(m._edges.size(), 3u);
    EXPECT_EQ(m._props.find({102, "state"})->second, "done");
    EXPECT_EQ(m._logs, std::vector<std::string>{"a log line"});
    EXPECT_MODEL_SOUND(m);

    // Out of order indexes, a parent after its child and a bad log line are refused.
    auto bad = p;
    bad.nodes[1].parent = 2;
    EXPECT_FALSE(play(m, bad, 200));
    bad = p;
    bad.props = {{log_line_node, "=x"}};
    EXPECT_FALSE(play(m, bad, 200));
    EXPECT_EQ(m._logs.size(), 1u);
}

TEST(EdgeModelLoad, AddPatchLoopsAreFixed)
{
    for (int inner : {1, 2}) {
        edge_model m;
        ASSERT_TRUE(play(m, chain(3), 1)); // 1-2-3, vertex 3
        delta<DT::add_patch_> p;
        p.nodes.push_back({at(3), 0});
        for (int i = 0; i < inner; ++i)
            p.nodes.push_back({at(4 + i, 1), static_cast<std::uint32_t>(i + 1)});
        p.nodes.push_back({at(3), static_cast<std::uint32_t>(inner + 1)});
        p.links = {{1, {3, 0}}, {static_cast<std::uint32_t>(inner + 2), {3, 0}}};
        ASSERT_TRUE(play(m, p, 10)) << inner;
        if (inner == 1) {
            // x-y-x: only the first link is kept.
            EXPECT_EQ(neighbours(m),
                      (std::map<node_id, nbr>{{1, {2}}, {2, {1, 3}}, {3, {2, 10}}, {10, {3}}}));
        } else {
            // x-y-z-x becomes two edges that close a cycle.
            EXPECT_EQ(neighbours(m),
                      (std::map<node_id, nbr>{
                          {1, {2}}, {2, {1, 3}}, {3, {2, 10, 11}}, {10, {3, 11}}, {11, {10, 3}}}));
            EXPECT_EQ(m._edges.size(), 3u);
        }
        EXPECT_MODEL_SOUND(m);
    }
}

TEST(EdgeModelLoad, DelPatchPaths)
{
    struct row {
        std::vector<node_id> path;
        std::map<node_id, nbr> after; // of the chain 1-2-3-4-5
    };
    const row rows[] = {
        {{2, 3, 4}, {{1, {2}}, {2, {1}}, {4, {5}}, {5, {4}}}},
        {{3, 4, 5, 5}, {{1, {2}}, {2, {1, 3}}, {3, {2}}}},
        {{1, 1, 2, 3}, {{3, {4}}, {4, {3, 5}}, {5, {4}}}},
        {{4, 5}, {{1, {2}}, {2, {1, 3}}, {3, {2, 4}}, {4, {3}}, {5, {}}}},
        {{2, 3, 0, 4, 5}, {{1, {2}}, {2, {1}}, {3, {4}}, {4, {3}}, {5, {}}}},
    };
    for (const auto& r : rows) {
        edge_model m;
        ASSERT_TRUE(play(m, chain(5), 1));
        ASSERT_TRUE(play(m, delta<DT::del_patch_>{{}, r.path})) << ::testing::PrintToString(r.path);
        EXPECT_EQ(neighbours(m), r.after) << ::testing::PrintToString(r.path);
        EXPECT_MODEL_SOUND(m);
    }
    // An isolated node goes only together with its property; a list ending in 0 fails.
    edge_model m;
    ASSERT_TRUE(play(m, delta<DT::add_prop_>{{0, 0}, at(1), "k=v"}, 7));
    EXPECT_FALSE(play(m, delta<DT::del_patch_>{{}, {7, 0}}));
    EXPECT_FALSE(play(m, delta<DT::del_patch_>{{}, {7}}));
    ASSERT_TRUE(play(m, delta<DT::del_patch_>{{{7, "k"}}, {7}}));
    EXPECT_TRUE(m._nodes.empty());
    EXPECT_TRUE(m._props.empty());
    EXPECT_MODEL_SOUND(m);
}

TEST(EdgeModelLoad, ProofreadAndReset)
{
    edge_model m;
    ASSERT_TRUE(play(m, chain(4), 1)); // 1-2-3-4
    auto b1 = chain(3, 10);
    b1.left = {4, 0};
    b1.nodes[0] = at(4);
    ASSERT_TRUE(play(m, b1, 10)); // 4-10-11
    auto b2 = chain(2, 20);
    b2.left = {4, 0};
    b2.nodes[0] = at(4);
    ASSERT_TRUE(play(m, b2, 20)); // 4-20
    std::set<edge_model::edge_id> ids_before;
    for (const auto& [id, e] : m._edges)
        ids_before.insert(id);

    ASSERT_TRUE(play(m, delta<DT::proofread_>{{2, 3, 4}}));
    auto x = expand(m);
    for (node_id n : {1u, 10u, 11u, 20u})
        EXPECT_FALSE(x.attr.at(n).misc.proofread()) << n;
    for (node_id n : {2u, 3u, 4u})
        EXPECT_TRUE(x.attr.at(n).misc.proofread()) << n;
    for (const auto& [id, e] : m._edges) {
        EXPECT_FALSE(ids_before.contains(id)) << "edge " << id << " was not re-created";
        std::size_t at4 = e.left == 4 ? 0 : e.nodes.size() - 1;
        EXPECT_TRUE(e.points[at4].misc.proofread());
    }
    EXPECT_MODEL_SOUND(m);

    ASSERT_TRUE(play(m, delta<DT::reset_proofread_0_>{{4, 3}, {}}));
    x = expand(m);
    EXPECT_TRUE(x.attr.at(2).misc.proofread());
    EXPECT_FALSE(x.attr.at(3).misc.proofread());
    EXPECT_FALSE(x.attr.at(4).misc.proofread());
    ASSERT_TRUE(play(m, delta<DT::reset_proofread_>{group_node_list({2}), {}}));
    EXPECT_FALSE(expand(m).attr.at(2).misc.proofread());
    EXPECT_FALSE(play(m, delta<DT::proofread_>{{2, 0}}));
    EXPECT_FALSE(play(m, delta<DT::proofread_>{{99}}));
    EXPECT_FALSE(play(m, delta<DT::reset_proofread_>{{200}, {}})); // header of 128 or more
    EXPECT_MODEL_SOUND(m);
}

TEST(EdgeModelLoad, CommitFileErrors)
{
    edge_model m;
    edge_model::loader l(m);
    auto expect_throw = [&](const std::string& bytes, const char* what, bool logic) {
        try {
            l.load_file(vorn::test::make_mem_file(bytes));
            ADD_FAILURE() << what;
        } catch (const std::logic_error& e) {
            EXPECT_TRUE(logic);
            EXPECT_STREQ(e.what(), what);
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(logic);
            EXPECT_STREQ(e.what(), what);
        }
    };
    expect_throw("", "commit file no commit info", false);
    auto header = [](std::uint16_t type) {
        std::stringbuf sb;
        commit_info{1, "w", 0, 5, static_cast<DT>(type)}.save(sb);
        return sb.str();
    };
    expect_throw(header(0), "invalid delta type", true);
    expect_throw(header(999), "invalid delta type2", true);
    expect_throw(header(1025), "commit file no delta", false);
}

} // namespace

// Splitting a committed edge moves its inner nodes without an entry each: later commits of the
// same pending layer find them on the new edges, proofread them, cut and split those edges again,
// and the published model is the one that applying each commit on its own gives. New nodes
// numbered close to the committed ones, and far above them (the pending node table then starts
// at the first new id and holds the changed committed nodes apart).
TEST(EdgeModelLoad, CommitsOnASplitEdgeInOnePendingLayer)
{
    for (const node_id base : {node_id{0}, node_id{40'000}}) {
        SCOPED_TRACE(base);
        auto branch = [](node_id from, node_id nid0) {
            auto d = chain(3, static_cast<int>(nid0));
            d.left = {from, 0};
            d.nodes[0] = {};
            return commit_file(d, nid0);
        };
        const std::vector<mem_file> files{
            branch(5, base + 20),                              // splits the committed edge at 5
            commit_file(delta<DT::proofread_>{{2, 3}}, 0),     // walks two moved nodes
            commit_file(delta<DT::del_patch_>{{}, {7, 8}}, 0), // cuts the second half
            branch(3, base + 30),                              // splits the first half again
            commit_file(delta<DT::add_prop_>{{6, 0}, {}, "root=x"}, 0),
        };
        edge_model batched, stepwise;
        for (edge_model* m : {&batched, &stepwise})
            ASSERT_TRUE(play(*m, chain(9), 1)); // 1 .. 9
        {
            // Every node the layered view holds lies where its position says, after each commit.
            edge_model::loader l(batched);
            for (const auto& f : files) {
                ASSERT_TRUE(l.load_file(f));
                for (node_id n = 1; n < base + 40; n += n == 10 ? base + 10 : 1) {
                    const auto p = batched.node_position(n);
                    if (!p || p.is_vertex())
                        continue;
                    const auto* e = batched.get_edge(p.edge);
                    ASSERT_NE(e, nullptr) << "node " << n;
                    EXPECT_EQ(e->nodes.at(p.point()), n) << "node " << n;
                }
            }
            ASSERT_TRUE(l.merge());
        }
        {
            edge_model::updater u(batched);
            ASSERT_TRUE(u.apply());
        }
        for (const auto& f : files)
            ASSERT_TRUE(vorn::test::replay(stepwise, {f}));
        EXPECT_MODEL_SOUND(batched);
        EXPECT_MODEL_SOUND(stepwise);
        EXPECT_EQ(expand(batched), expand(stepwise)) << describe(expand(batched)) << "\n"
                                                     << describe(expand(stepwise));
        const auto x = expand(batched);
        EXPECT_FALSE(x.nbrs.at(7).contains(8));
        EXPECT_EQ(x.nbrs.at(3), (nbr{2, 4, base + 30}));
        EXPECT_TRUE(x.attr.at(2).misc.proofread());
    }
}
