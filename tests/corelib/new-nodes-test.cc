/*
 * Checks which ids the nodes of a delta get. `node_ids` is given the first free id, 100
 * throughout, and its answer is compared with hand-written lists; `new_node_count` has to agree on
 * how of those many are new.
 */
#include "vorn/delta.hh"

#include <gtest/gtest.h>

namespace {

using vorn::delta;
using vorn::delta_type;
using ids = std::vector<vorn::node_id>;

TEST(NewNodes, AddEdgeOrder)
{
    using edge = delta<delta_type::add_edge_>;
    const std::vector<vorn::node_attr> three(3), two(2);
    struct row {
        edge d;
        ids want;
    };
    // The two links belong to the first and the last point: {5, 0} and {7, 0} around three points
    // leave only the middle one to take 100. In the {9, 8} row the 0 uses up no id, so the next
    // point still gets 100.
    const row rows[] = {
        {{{}, {}, three}, {100, 101, 102}},
        {{{5, 0}, {}, three}, {5, 100, 101}},
        {{{}, {7, 0}, three}, {100, 101, 7}},
        {{{5, 0}, {7, 0}, three}, {5, 100, 7}},
        {{{9, 8}, {}, three}, {0, 100, 101}}, // a segment end names no node
        {{{5, 0}, {7, 0}, two}, {5, 7}},
        {{{}, {}, {{}}}, {100}},
        {{}, {}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(vorn::node_ids(r.d, 100), r.want);
        // Ids below 100 are existing nodes or the 0 of a segment end, so {0, 100, 101} counts two.
        std::uint32_t fresh = 0;
        for (auto id : r.want)
            fresh += id >= 100;
        EXPECT_EQ(vorn::new_node_count(r.d), fresh);
    }
}

TEST(NewNodes, PropAndPatchOrder)
{
    using prop = delta<delta_type::add_prop_>;
    EXPECT_EQ(vorn::node_ids(prop{{}, {}, "a"}, 100), 100u);
    EXPECT_EQ(vorn::node_ids(prop{{5, 0}, {}, "a"}, 100), 5u);
    EXPECT_EQ(vorn::new_node_count(prop{{}, {}, "a"}), 1u);
    EXPECT_EQ(vorn::new_node_count(prop{{5, 0}, {}, "a"}), 0u);

    // Nodes linked to an existing node keep its id; all others, also those placed on a segment,
    // take new ids in list order.
    delta<delta_type::add_patch_> patch{
        {{1, {5, 0}}, {3, {9, 8}}, {5, {6, 0}}}, {}, std::vector<vorn::patch_node>(5)};
    EXPECT_EQ(vorn::node_ids(patch, 100), (ids{5, 100, 101, 102, 6}));
    EXPECT_EQ(vorn::new_node_count(patch), 3u);

    EXPECT_EQ(vorn::new_node_count(delta<delta_type::del_patch_>{{}, {1, 2}}), 0u);
    EXPECT_EQ(vorn::new_node_count(delta<delta_type::proofread_>{{1, 2}}), 0u);
}

} // namespace
