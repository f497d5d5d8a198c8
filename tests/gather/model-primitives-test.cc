// The primitive graph operations of the server model and the two ways a delta ends.
#include "gather/model.hh"
#include "vorn-test/model-fixture.hh"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {
// Set during static initialisation, before the tests run, because LinksAndCounts looks for a trace
// line on stderr.
const int trace_on = ::setenv("VORN_DEBUG", "1", 1);
} // namespace

// Calls the primitives directly between begin_delta and an ending: the first delta is discarded
// and must leave no trace in the tables, the second is applied.
TEST(ModelPrimitives, LinksAndCounts)
{
    (void)trace_on;
    gather_model m;
    build_base(m);
    const tables before = picture(m);
    m.begin_delta(0, 0, 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m.add_link({6, 7}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("add link: 6 7"), std::string::npos);
    // Given as {6, 7}, the link is stored with its larger id first.
    EXPECT_EQ(m.links().count(link_id{7, 6}), 1u);
    EXPECT_FALSE(m.add_link({7, 7})) << "a loop could never be removed";
    EXPECT_FALSE(m.add_link({7, 6})) << "added by this delta";
    EXPECT_FALSE(m.add_link({2, 1})) << "exists";
    EXPECT_TRUE(m.del_link({2, 1}));
    EXPECT_FALSE(m.add_link({2, 1})) << "removed by this delta";
    EXPECT_FALSE(m.del_node(2)) << "still linked to 3";
    EXPECT_FALSE(m.del_node(3));
    EXPECT_FALSE(m.del_node(6)) << "has a property";
    const node_id n = m.add_node(at(5, 5, 5));
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(m.del_node(n)) << "added by this delta";

    std::vector<gather_model::link_change> lc;
    m.modified_links(lc);
    // These are the added link 7-6 and the removed 2-1; the refused calls left no record.
    EXPECT_EQ(lc.size(), 2u);
    std::vector<gather_model::node_change> nc;
    m.modified_nodes(nc);
    // Nodes 1, 2, 6 and 7, whose links changed, are not reported; only the new node is.
    ASSERT_EQ(nc.size(), 1u);
    EXPECT_EQ(nc[0].id, 10u);
    EXPECT_EQ(nc[0].change, 1);
    m.discard_modifications();
    EXPECT_TRUE(picture(m) == before);

    // Removing the links first lets the node go, and no count is written into it.
    m.begin_delta(0, 0, 0);
    EXPECT_TRUE(m.del_link({2, 1}));
    EXPECT_TRUE(m.del_node(1));
    std::int32_t box[6] = {0, 0, 0, 0, 0, 0};
    m.touch(2, 1);
    m.bounding_box(box);
    EXPECT_EQ(box[3], 10 * 1024);
    m.apply_modifications();
    EXPECT_EQ(m.nodes().count(1), 0u);
    EXPECT_EQ(m.nodes().at(2).nref, 1u);
    EXPECT_EQ(refcount_errors(m), "");
    EXPECT_EQ(m.last_nid(), 9u) << "a delta without new nodes keeps the last id";
    // The vector still holds node 10 from the discarded delta.
    nc.clear();
    m.modified_nodes(nc);
    EXPECT_TRUE(nc.empty());
}

TEST(ModelPrimitives, DiscardRestoresLogs)
{
    gather_model m;
    // Puts one log line in place first, so the discard must drop the later line and keep this one.
    ASSERT_TRUE(replay(m, delta<T::add_patch_>{{}, {{log_line_node, "kept"}}, {{at(1, 1, 1), 0}}}));
    const tables before = picture(m);
    std::stringbuf sb(encode(delta<T::add_patch_>{
        {}, {{log_line_node, "dropped"}}, {{at(1, 1, 1), 0}, {at(2, 2, 2), 5}}}));
    // A default-constructed lock owns no mutex.
    std::unique_lock<std::mutex> none;
    // The logs are appended before the last node's parent is found wrong.
    EXPECT_FALSE(m.prepare_delta(1028, none, sb));
    m.discard_modifications();
    EXPECT_TRUE(picture(m) == before);
}

// A node carries at most 65,535 links and 65,535 properties; more are refused, not wrapped.
TEST(ModelPrimitives, CountLimits)
{
    gather_model m;
    ASSERT_TRUE(replay(m, delta<T::add_patch_>{{}, {}, {{at(0, 0, 0), 0}}})); // node 1
    // Place 1 stands for existing node 1, and each node pushed below has it as parent, so node 1
    // gains 65,535 links.
    delta<T::add_patch_> star{{{1, {1, 0}}}, {}, {{node_attr{}, 0}}};
    for (int i = 0; i < 65535; ++i)
        star.nodes.push_back({at(i, 1, 0), 1});
    ASSERT_TRUE(replay(m, star));
    EXPECT_EQ(m.nodes().at(1).nref, 0xFFFFu);
    const tables full = picture(m);
    EXPECT_FALSE(replay(m, edge({1, 0}, {}, {node_attr{}, at(9, 9, 9)})));
    EXPECT_FALSE(
        replay(m, delta<T::add_patch_>{{{1, {1, 0}}}, {}, {{node_attr{}, 0}, {at(9, 9, 9), 1}}}));
    EXPECT_TRUE(picture(m) == full);

    delta<T::add_patch_> props{{{1, {1, 0}}}, {}, {{node_attr{}, 0}}};
    for (int i = 0; i < 65536; ++i) {
        char key[16];
        // Zero padding makes text order match number order, which a patch requires of its keys:
        // unpadded, k10 would sort before k9.
        std::snprintf(key, sizeof key, "k%06d", i);
        props.props.push_back({1, key});
    }
    EXPECT_FALSE(replay(m, props));
    // One property fewer is exactly the limit. That the same keys are now accepted also shows the
    // refused patch left none behind.
    props.props.pop_back();
    EXPECT_TRUE(replay(m, props));
    // Both halves are full: 0xFFFF properties above 0xFFFF links.
    EXPECT_EQ(m.nodes().at(1).nref, 0xFFFFFFFFu);
    EXPECT_FALSE(replay(m, delta<T::add_prop_>{{1, 0}, {}, "z"}));
    EXPECT_EQ(refcount_errors(m), "");
}
