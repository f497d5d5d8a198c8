// Merging, publishing and the component data.
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"
#include "vorn/model-state.hh"

#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using vorn::test::at;
using vorn::test::commit_file;
using vorn::test::expand;
using DT = delta_type;

struct fixture {
    edge_model m;
    std::uint32_t next = 1000;

    template <DT T>
    bool play(const delta<T>& d, node_id nid0 = 0)
    {
        return vorn::test::replay(m, {commit_file(d, nid0)});
    }
    // A chain of n nodes nid0.. (new ends unless given) at x = x0 ..
    bool chain(node_id nid0, int n, link_id left = {}, link_id right = {}, int y = 0)
    {
        delta<DT::add_edge_> d{left, right, {}};
        for (int i = 0; i < n; ++i)
            d.nodes.push_back(at(i, y));
        if (left.first)
            d.nodes.front() = attr(left.first);
        if (right.first)
            d.nodes.back() = attr(right.first);
        return play(d, nid0);
    }
    node_attr attr(node_id n) { return expand(m).attr.at(n); }
    bool prop(node_id n, const char* text) { return play(delta<DT::add_prop_>{{n, 0}, {}, text}); }
    edge_model::edge_id edge_of(node_id a, node_id b)
    {
        for (const auto& [id, e] : m._edges)
            for (std::size_t i = 0; i + 1 < e.nodes.size(); ++i)
                if ((e.nodes[i] == a && e.nodes[i + 1] == b) ||
                    (e.nodes[i] == b && e.nodes[i + 1] == a))
                    return id;
        return 0;
    }
};

TEST(EdgeModelApply, MergeRestoresCompactForm)
{
    fixture f;
    ASSERT_TRUE(f.chain(1, 5));          // 1..5
    ASSERT_TRUE(f.chain(10, 3, {3, 0})); // 3-10-11, 3 a branch vertex
    EXPECT_EQ(f.m._edges.size(), 3u);
    ASSERT_TRUE(f.play(delta<DT::del_patch_>{{}, {3, 10, 11, 11}})); // the side branch goes
    EXPECT_EQ(f.m._edges.size(), 1u);
    EXPECT_FALSE(f.m._vertices.contains(3));
    EXPECT_EQ(f.m._edges.begin()->second.nodes, (std::vector<node_id>{1, 2, 3, 4, 5}));
    EXPECT_MODEL_SOUND(f.m);

    // A rooted vertex of degree 2 stays; without its root it is merged away.
    ASSERT_TRUE(f.prop(3, "root=a"));
    EXPECT_EQ(f.m._edges.size(), 2u);
    ASSERT_TRUE(f.play(delta<DT::del_patch_>{{{3, "root"}}, {}}));
    EXPECT_EQ(f.m._edges.size(), 1u);
    EXPECT_MODEL_SOUND(f.m);

    // A ring of plain vertices is left as it is: joining it would make an edge with equal ends.
    fixture r;
    ASSERT_TRUE(r.chain(1, 3));
    ASSERT_TRUE(r.chain(10, 3, {3, 0}, {1, 0}));
    EXPECT_EQ(r.m._edges.size(), 2u);
    EXPECT_MODEL_SOUND(r.m);
}

TEST(EdgeModelApply, ComponentsLoopsCompleteness)
{
    fixture f;
    ASSERT_TRUE(f.chain(1, 5)); // 1..5
    ASSERT_TRUE(f.prop(1, "root=n"));
    const auto& root = f.m._vertices.at(1);
    EXPECT_EQ(root.cc_root, 1u);
    EXPECT_FALSE(root.complete); // the tip 5 carries no "state"
    EXPECT_EQ(f.m._vertices.at(5).cc_root, 1u);
    EXPECT_EQ(f.m._edges.begin()->second.parent_v, 1u);

    fixture g; // with "state" at both tips (the root is one) before the root appears
    ASSERT_TRUE(g.chain(1, 5));
    ASSERT_TRUE(g.prop(5, "state=done"));
    ASSERT_TRUE(g.prop(1, "state=done"));
    ASSERT_TRUE(g.prop(1, "root=n"));
    EXPECT_TRUE(g.m._vertices.at(1).complete);

    // A cycle 3-..-5 through new nodes marks the cycle and clears completeness.
    ASSERT_TRUE(g.chain(10, 4, {3, 0}, {5, 0}));
    EXPECT_FALSE(g.m._vertices.at(1).complete);
    for (auto [a, b] : {std::pair<node_id, node_id>{3, 4}, {4, 5}, {3, 10}, {11, 5}})
        EXPECT_TRUE(g.m._edges.at(g.edge_of(a, b)).loop) << a << "-" << b;
    EXPECT_FALSE(g.m._edges.at(g.edge_of(1, 2)).loop);
    EXPECT_TRUE(g.m._vertices.at(3).loop && g.m._vertices.at(5).loop);
    EXPECT_FALSE(g.m._vertices.at(1).loop);
    EXPECT_MODEL_SOUND(g.m);

    // Two roots joined by a path: the whole path is a loop, both neurons incomplete.
    fixture j;
    ASSERT_TRUE(j.chain(1, 3));
    ASSERT_TRUE(j.chain(10, 3, {}, {}, 5));
    for (node_id n : {1u, 3u, 10u, 12u})
        ASSERT_TRUE(j.prop(n, "state"));
    ASSERT_TRUE(j.prop(1, "root=a"));
    ASSERT_TRUE(j.prop(10, "root=b"));
    EXPECT_TRUE(j.m._vertices.at(1).complete && j.m._vertices.at(10).complete);
    ASSERT_TRUE(j.chain(20, 2, {3, 0}, {12, 0}));
    EXPECT_FALSE(j.m._vertices.at(1).complete);
    EXPECT_FALSE(j.m._vertices.at(10).complete);
    for (const auto& [id, e] : j.m._edges)
        EXPECT_TRUE(e.loop) << id;
    auto links = j.m._cc_links.equal_range(1);
    std::multiset<node_id> to;
    for (auto it = links.first; it != links.second; ++it)
        to.insert(it->second);
    EXPECT_TRUE(to.contains(1) && to.contains(10));
    EXPECT_MODEL_SOUND(j.m);
}

TEST(EdgeModelApply, TipStateDecidesCompletenessLater)
{
    // The neuron is rooted first; its far tip's "state" comes and goes afterwards.
    fixture f;
    ASSERT_TRUE(f.chain(1, 5));
    ASSERT_TRUE(f.prop(1, "state"));
    ASSERT_TRUE(f.prop(1, "root=n"));
    EXPECT_FALSE(f.m._vertices.at(1).complete);
    ASSERT_TRUE(f.prop(5, "state=done"));
    EXPECT_TRUE(f.m._vertices.at(1).complete);
    ASSERT_TRUE(f.play(delta<DT::del_patch_>{{{5, "state"}}, {}}));
    EXPECT_FALSE(f.m._vertices.at(1).complete);
}

TEST(EdgeModelApply, RaiseSpreadsThroughProofreadVertices)
{
    fixture f;
    ASSERT_TRUE(f.chain(1, 5));           // 1..5
    ASSERT_TRUE(f.chain(10, 3, {5, 0}));  // 5-10-11
    ASSERT_TRUE(f.chain(20, 3, {5, 0}));  // 5-20-21
    ASSERT_TRUE(f.chain(30, 3, {11, 0})); // 11-30-31
    ASSERT_TRUE(f.chain(40, 2, {11, 0})); // 11-40, so that 11 stays a branch vertex
    ASSERT_TRUE(f.play(delta<DT::proofread_>{{5}}));
    ASSERT_TRUE(f.prop(3, "raise"));
    EXPECT_TRUE(f.m._raised);
    EXPECT_TRUE(f.m._edges.at(f.edge_of(2, 3)).raised);
    EXPECT_TRUE(f.m._edges.at(f.edge_of(5, 10)).raised);
    EXPECT_TRUE(f.m._edges.at(f.edge_of(5, 20)).raised);
    EXPECT_TRUE(f.m._vertices.at(11).raised);
    EXPECT_FALSE(f.m._edges.at(f.edge_of(11, 30)).raised); // 11 is not proofread
    EXPECT_EQ(f.m._vertices.at(1).cc_root, 1u);            // the raise starts at the edge's left
    EXPECT_MODEL_SOUND(f.m);
}

TEST(EdgeModelApply, RemovedRaiseLeavesNoMarks)
{
    // The chain 1..5 is one edge; a raise on an inner node or a tip, with or without a root.
    const struct {
        node_id raise, root;
    } cases[] = {{3, 0}, {1, 0}, {3, 1}, {5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "raise " << c.raise << " root " << c.root);
        fixture f;
        ASSERT_TRUE(f.chain(1, 5));
        if (c.root != 0) {
            ASSERT_TRUE(f.prop(c.root, "root=n"));
        }
        ASSERT_TRUE(f.prop(c.raise, "raise"));
        ASSERT_TRUE(f.m._vertices.at(c.raise == 5 ? 5 : 1).raised);
        ASSERT_TRUE(f.play(delta<DT::del_patch_>{{{c.raise, "raise"}}, {}}));
        EXPECT_FALSE(f.m._raised);
        for (const auto& [id, v] : f.m._vertices) {
            EXPECT_FALSE(v.raised) << id;
            EXPECT_EQ(v.cc_root, c.root) << id;
        }
        for (const auto& [id, e] : f.m._edges) {
            EXPECT_FALSE(e.raised) << id;
            EXPECT_EQ(e.cc_root, c.root) << id;
        }
        EXPECT_MODEL_SOUND(f.m);
    }
}

TEST(EdgeModelApply, FailingApplyLeavesCommittedLayer)
{
    fixture f;
    ASSERT_TRUE(f.chain(1, 5));
    ASSERT_TRUE(f.prop(1, "root=a"));
    auto before = expand(f.m);
    auto dump = [&] {
        edge_model::reader r(f.m);
        return vorn::test::read_all(edge_model::view(f.m).dump_state(0));
    };
    auto bytes = dump();
    auto free_before = f.m._free_edges;
    {
        edge_model::loader l(f.m);
        // Valid changes first (a split, new edges, props, a log) ...
        ASSERT_TRUE(
            l.load_file(commit_file(delta<DT::add_edge_>{{3, 0}, {}, {at(2), at(3, 3)}}, 50)));
        ASSERT_TRUE(l.load_file(commit_file(delta<DT::add_prop_>{{2, 0}, {}, "root=b"}, 0)));
        f.m._logs_d.push_back("log");
        // ... then a node that the committed layer already holds.
        f.m._nodes_d.emplace(5, edge_model::pending<edge_model::position>{edge_model::added, {}});
    }
    {
        edge_model::updater u(f.m);
        EXPECT_FALSE(u.apply());
        EXPECT_FALSE(f.m._broken);
        EXPECT_TRUE(u.edges_del().empty() && u.roots_add().empty());
    }
    EXPECT_EQ(expand(f.m), before);
    EXPECT_EQ(dump(), bytes);
    EXPECT_TRUE(f.m._logs.empty());
    EXPECT_EQ(f.m._free_edges, free_before);
    EXPECT_MODEL_SOUND(f.m);
}

// A new chain that meets a committed vertex or edge at the ids it takes is not published: the
// replay no longer searches the committed layer for them, the apply refuses the chain, and the
// committed layer stays as it was.
TEST(EdgeModelApply, AdditionsThatMeetTheCommittedLayerAreRefused)
{
    const std::function<void(edge_model&)> clashes[] = {
        // A committed vertex at the chain's first node, whose node the committed layer lacks.
        [](edge_model& m) { m._vertices.emplace(10, edge_model::vert_info{}); },
        // A committed edge at the id the counter hands out next.
        [](edge_model& m) {
            m._edges.emplace(m._last_edge + 1, edge_model::edge_info{1, 3, {1, 2, 3}, {}});
        },
    };
    for (std::size_t i = 0; i < std::size(clashes); ++i) {
        SCOPED_TRACE(i);
        fixture f;
        ASSERT_TRUE(f.chain(1, 3));
        clashes[i](f.m);
        const auto vertices = f.m._vertices.size();
        const auto edges = f.m._edges.size();
        const auto nodes = f.m._nodes.size();
        bool loaded = false;
        {
            edge_model::loader l(f.m);
            loaded = l.load_file(
                commit_file(delta<DT::add_edge_>{{}, {}, {at(0, 5), at(1, 5), at(2, 5)}}, 10));
        }
        edge_model::updater u(f.m);
        EXPECT_FALSE(loaded && u.apply());
        EXPECT_FALSE(f.m._broken);
        EXPECT_EQ(f.m._vertices.size(), vertices);
        EXPECT_EQ(f.m._edges.size(), edges);
        EXPECT_EQ(f.m._nodes.size(), nodes);
    }
}

// The first publication into an empty model takes the pending node table over as the
// committed one; a check that fails leaves the model empty, and a new load then publishes.
TEST(EdgeModelApply, FailingFirstPublicationLeavesModelEmpty)
{
    model_state st;
    st.commit_num = 4;
    st.edges = {{{1, 2, 3}, {at(1), at(2), at(3)}}, {{7}, {at(7)}}};
    std::stringbuf bytes;
    st.save(bytes);
    using pos = edge_model::pending<edge_model::position>;
    const std::vector<std::pair<std::string, std::function<void(edge_model&)>>> misfits{
        {"node removed",
         [](edge_model& m) {
             m._nodes_d.emplace(9, pos{edge_model::removed, {}});
         }},
        {"node changed",
         [](edge_model& m) {
             m._nodes_d.emplace(9, pos{edge_model::changed, {}});
         }},
        {"property of a missing node",
         [](edge_model& m) {
             m._props_d.emplace(prop_id{9, "x"},
                                edge_model::pending<std::string>{edge_model::added, "1"});
         }},
    };
    for (const auto& [name, misfit] : misfits) {
        SCOPED_TRACE(name);
        edge_model m;
        for (const bool broken : {true, false}) {
            {
                edge_model::loader l(m);
                std::stringbuf in(bytes.str());
                ASSERT_EQ(l.init(in), 4u);
                if (broken)
                    misfit(m);
            }
            edge_model::updater u(m);
            EXPECT_EQ(u.apply(), !broken);
            EXPECT_FALSE(m._broken);
            EXPECT_EQ(m._nodes.size(), broken ? 0u : 4u);
            EXPECT_EQ(m._vertices.size(), broken ? 0u : 3u);
            EXPECT_EQ(m._edges.size(), broken ? 0u : 1u);
        }
        EXPECT_MODEL_SOUND(m);
        const edge_model::position inner = m._nodes.at(2);
        EXPECT_EQ(inner.point(), 1u);
        EXPECT_TRUE(m._edges.contains(inner.edge));
    }
}

TEST(EdgeModelApply, ResultsAndEqual)
{
    fixture f;
    ASSERT_TRUE(f.chain(1, 3));
    ASSERT_TRUE(f.prop(1, "root=a"));
    {
        edge_model::loader l(f.m);
        ASSERT_TRUE(l.load_file(commit_file(delta<DT::chg_prop_>{1, "root=b"}, 0)));
        ASSERT_TRUE(l.load_file(commit_file(delta<DT::add_prop_>{{2, 0}, {}, "root=c"}, 0)));
        ASSERT_TRUE(l.merge());
    }
    edge_model::updater u(f.m);
    ASSERT_TRUE(u.apply());
    EXPECT_EQ(u.roots_chg(), (std::vector<std::pair<node_id, std::string>>{{1, "b"}}));
    EXPECT_EQ(u.roots_add(), (std::vector<std::pair<node_id, std::string>>{{2, "c"}}));
    EXPECT_EQ(u.edges_del().size(), 1u); // the split edge

    fixture g;
    ASSERT_TRUE(g.chain(1, 3));
    edge_model::view a(f.m), b(g.m);
    EXPECT_FALSE(a.equal(b));
    EXPECT_TRUE(a.equal(a));
}

} // namespace

// A pending layer large enough to go with its whole pool, published and discarded, and the
// tables filled again from the released pool: nothing of the old entries is read or freed again.
TEST(EdgeModelApply, LargePendingLayersGoWithTheirPool)
{
    constexpr int chains = 12000; // 24000 pending vertices: past the size that drops the pool
    auto load = [](edge_model& m, int first, int n, bool branch) {
        std::vector<mem_file> files;
        const auto attrs = expand(m).attr;
        for (int k = first; k < first + n; ++k) {
            const node_id nid0 = 1 + 3 * static_cast<node_id>(k);
            delta<DT::add_edge_> d;
            d.nodes = {at(0, k), at(1, k), at(2, k)};
            if (branch) {
                // From the middle node of chain k - chains, which splits its edge.
                const node_id mid = 3 * static_cast<node_id>(k - chains) + 2;
                d.left = {mid, 0};
                d.nodes.front() = attrs.at(mid);
            }
            files.push_back(commit_file(d, nid0));
        }
        edge_model::loader l(m);
        for (const auto& f : files)
            if (!l.load_file(f))
                return false;
        return true;
    };
    edge_model m;
    ASSERT_TRUE(load(m, 0, chains, false));
    {
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
    }
    ASSERT_TRUE(load(m, chains, chains, true));
    {
        edge_model::updater discarded(m);
    }
    EXPECT_EQ(m._edges.size(), static_cast<std::size_t>(chains));
    ASSERT_TRUE(load(m, chains, chains, true));
    {
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
    }
    // Each branch splits its chain: three edges at the middle vertex.
    EXPECT_EQ(m._edges.size(), static_cast<std::size_t>(3 * chains));
    EXPECT_MODEL_SOUND(m);
}
