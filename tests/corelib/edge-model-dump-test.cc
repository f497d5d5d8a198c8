// The state dump: the committed layer as a model-state snapshot, and back.
#include "record-bytes.hh"
#include "vorn-test/edge-model-check.hh"
#include "vorn/edge-model.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn;
using vorn::test::at;
using DT = delta_type;

model_state decode(const mem_file& f)
{
    auto sb = make_streambuf(mem_file(f));
    model_state st;
    EXPECT_TRUE(st.load(*sb));
    return st;
}

TEST(EdgeModelDump, OrderAndNumbers)
{
    edge_model empty;
    EXPECT_EQ(vorn_test::hex(vorn::test::read_all(edge_model::view(empty).dump_state(0))),
              vorn_test::hex(vorn_test::unhex("00 00 00 00")));

    edge_model m;
    {
        edge_model::updater u(m);
        m._last_edge = 9;
        m._free_edges = {5, 2, 9}; // handed out as 9, 2, 5
        for (node_id n : {3u, 5u, 7u, 10u, 11u, 12u, 13u, 14u, 15u})
            ASSERT_EQ(m.add_vert(n, at(static_cast<int>(n))), n);
        ASSERT_TRUE(m.connect(10, 11, {at(10), at(11)}, {10, 11}));
        ASSERT_TRUE(m.connect(12, 13, {at(12), at(13)}, {12, 13}));
        ASSERT_TRUE(m.connect(14, 15, {at(14), at(15)}, {14, 15}));
        ASSERT_TRUE(m.add_prop({5, "b"}, "1"));
        ASSERT_TRUE(m.add_prop({3, "z"}, ""));
        ASSERT_TRUE(m.add_prop({5, "a"}, "2"));
        m._logs_d = {"first", "second"};
        ASSERT_TRUE(u.apply());
    }
    EXPECT_MODEL_SOUND(m);
    auto st = decode(edge_model::view(m).dump_state(4294967297LL));
    EXPECT_EQ(st.commit_num, 1u);
    ASSERT_EQ(st.edges.size(), 6u);
    std::set<node_id> isolated;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(st.edges[i].nodes.size(), 1u);
        isolated.insert(st.edges[i].nodes[0]);
        EXPECT_EQ(st.edges[i].points[0], at(static_cast<int>(st.edges[i].nodes[0])));
    }
    EXPECT_EQ(isolated, (std::set<node_id>{3, 5, 7}));
    EXPECT_EQ(st.edges[3].nodes, (std::vector<node_id>{12, 13})); // id 2
    EXPECT_EQ(st.edges[4].nodes, (std::vector<node_id>{14, 15})); // id 5
    EXPECT_EQ(st.edges[5].nodes, (std::vector<node_id>{10, 11})); // id 9
    EXPECT_EQ(st.props, (std::vector<prop_entry>{{3, "z="}, {5, "a=2"}, {5, "b=1"}}));
    EXPECT_EQ(st.logs, (std::vector<std::string>{"first", "second"}));
}

TEST(EdgeModelDump, ReloadsEqual)
{
    edge_model m;
    delta<DT::add_edge_> d;
    for (int i = 0; i < 6; ++i)
        d.nodes.push_back(at(i, i % 2, 0, static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(vorn::test::replay(
        m, {vorn::test::commit_file(d, 1),
            vorn::test::commit_file(delta<DT::add_prop_>{{3, 0}, {}, "root=x=y"}, 0),
            vorn::test::commit_file(delta<DT::add_prop_>{{0, 0}, at(9), "lonely"}, 20),
            vorn::test::commit_file(delta<DT::proofread_>{{4, 5}}, 0)}));
    auto file = edge_model::view(m).dump_state(42);
    edge_model back;
    {
        edge_model::loader l(back);
        auto sb = make_streambuf(mem_file(file));
        EXPECT_EQ(l.init(*sb), 42u);
    }
    {
        edge_model::updater u(back);
        ASSERT_TRUE(u.apply());
    }
    EXPECT_MODEL_SOUND(back);
    EXPECT_TRUE(edge_model::view(m).equal(edge_model::view(back)));
    EXPECT_EQ(vorn::test::expand(m), vorn::test::expand(back));
    EXPECT_EQ(back._vertices.at(3).cc_root, 3u);

    // An unreadable snapshot is an error; a snapshot that does not fit gives 0.
    edge_model bad;
    edge_model::loader l(bad);
    std::stringbuf cut("\x05\x01");
    EXPECT_THROW(l.init(cut), std::runtime_error);
}

// A snapshot of the chains, each node at x = its id mod 1000.
model_state snapshot_of(const std::vector<std::vector<node_id>>& chains, std::uint32_t commit_num)
{
    model_state st;
    st.commit_num = commit_num;
    for (const auto& ids : chains) {
        model_state::edge e;
        e.nodes = ids;
        for (node_id n : ids)
            e.points.push_back(at(static_cast<int>(n % 1000)));
        st.edges.push_back(std::move(e));
    }
    return st;
}

// Loads the snapshot into the pending layer of m.
std::uint64_t init_from(edge_model& m, const model_state& st)
{
    std::stringbuf bytes;
    st.save(bytes);
    edge_model::loader l(m);
    std::stringbuf in(bytes.str());
    return l.init(in);
}

// A snapshot's node table is sized from its counts and chain ends before any id is placed: ids
// inside chains far above both, ids near the top of the range and dense ids all load, and each
// node is found where its chain puts it.
TEST(EdgeModelDump, InitPlacesEveryNodeId)
{
    const std::vector<std::pair<const char*, std::vector<std::vector<node_id>>>> layouts{
        {"dense", {{1, 2, 3, 4}, {5, 6, 7}, {8, 9}}},
        {"inner ids above the ends", {{1, 3000000, 3000001, 2}, {3, 70000, 4}}},
        {"top of the range", {{4294967295u, 4294967000u, 4294967294u}, {7, 4294966000u, 8}}},
        {"mixed", {{2, 1, 5000}, {6, 4000000000u, 9, 3}}},
    };
    for (const auto& [name, chains] : layouts) {
        SCOPED_TRACE(name);
        const model_state st = snapshot_of(chains, 3);
        edge_model m;
        ASSERT_EQ(init_from(m, st), 3u);
        {
            edge_model::updater u(m);
            ASSERT_TRUE(u.apply());
        }
        EXPECT_MODEL_SOUND(m);
        std::size_t count = 0;
        for (std::size_t c = 0; c < chains.size(); ++c)
            for (std::size_t i = 0; i < chains[c].size(); ++i, ++count) {
                const node_id n = chains[c][i];
                const bool end = i == 0 || i + 1 == chains[c].size();
                EXPECT_EQ(m.node_position(n), end ? edge_model::position::at_vertex(n)
                                                  : edge_model::position::on_edge(
                                                        static_cast<edge_model::edge_id>(c + 1),
                                                        static_cast<std::uint32_t>(i)))
                    << "node " << n;
            }
        EXPECT_EQ(m._nodes.size(), count);
        EXPECT_EQ(edge_model::view(m).state(3), st);
    }
}

// Chains of a snapshot may share their ends; a node that is an end of one chain and inside
// another, in either order, or a chain that returns to its start, does not fit.
TEST(EdgeModelDump, InitOfChainsThatShareNodes)
{
    const std::vector<std::pair<std::vector<std::vector<node_id>>, bool>> rows{
        {{{1, 2, 3}, {3, 4, 5}, {5, 6, 1}}, true}, // a ring of three edges
        {{{1, 2, 3}, {3, 4}, {3, 5}}, true},       // a branch point
        {{{1, 2, 3}, {2, 4}}, false},              // ends at an inner node
        {{{2, 4}, {1, 2, 3}}, false},              // runs through an earlier end
        {{{1, 2, 1}}, false},                      // returns to its start
        {{{7}, {7, 8}}, true},                     // an isolated vertex that an edge then uses
    };
    for (const auto& [chains, fits] : rows) {
        SCOPED_TRACE(::testing::PrintToString(chains));
        edge_model m;
        EXPECT_EQ(init_from(m, snapshot_of(chains, 9)), fits ? 9u : 0u);
        edge_model::updater u(m);
        if (fits) {
            ASSERT_TRUE(u.apply());
            EXPECT_MODEL_SOUND(m);
        }
    }
}

} // namespace
