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

} // namespace
