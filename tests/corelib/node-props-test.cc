/*
 * Checks that the property store finds its tracked keys by exact spelling, and that the per-key
 * node sets stay in step with the entries as these are inserted and erased.
 */
#include "vorn/node-props.hh"

#include <gtest/gtest.h>

namespace {

using vorn::node_props;

TEST(NodeProps, TrackedKeys)
{
    struct row {
        const char* key;
        int slot;
    };
    // The keys with -1 are near misses in case, length, prefix or leading dot, so a lookup that
    // compares only part of a key fails here.
    for (auto [key, slot] :
         {row{"state", 5}, row{"error", 7}, row{"root", 9}, row{"raise", 10}, row{".traced", 12},
          row{"rooT", -1}, row{"stage", -1}, row{"abc", -1}, row{"traced", -1}, row{"", -1},
          row{"r", -1}, row{"roots", -1}, row{"s", -1}})
        EXPECT_EQ(node_props::tracked_slot(key), slot) << key;
    node_props p;
    EXPECT_NE(p.tracked(".traced"), nullptr);
    EXPECT_EQ(p.tracked("traced"), nullptr);
}

TEST(NodeProps, InsertEraseKeepIndexes)
{
    node_props p;
    auto [it, added] = p.insert({7, "root"}, "1");
    EXPECT_TRUE(added);
    EXPECT_TRUE(p.roots().contains(7));
    std::string again = "2";
    auto [it2, added2] = p.insert({7, "root"}, std::move(again));
    EXPECT_FALSE(added2);
    EXPECT_EQ(it2, it);
    EXPECT_EQ(it2->second, "1");
    EXPECT_EQ(again, "2"); // not moved from when nothing is added
    EXPECT_TRUE(p.roots().contains(7));
    EXPECT_EQ(p.size(), 1u);

    p.insert({7, "a"}, "x");
    p.insert({7, "raise"}, "");
    p.insert({8, "raise"}, "");
    // Node 7 now holds "root", "a" and "raise"; the "raise" of node 8 must stay out of the range.
    auto [b, e] = p.keys_of(7);
    EXPECT_EQ(std::distance(b, e), 3);
    p.erase(p.find({7, "raise"}));
    EXPECT_FALSE(p.raised().contains(7));
    EXPECT_TRUE(p.raised().contains(8));
    auto [b2, e2] = p.keys_of(7);
    EXPECT_EQ(std::distance(b2, e2), 2);
    p.erase(p.find({7, "root"}));
    EXPECT_TRUE(p.roots().empty());
    EXPECT_TRUE(p.contains({7, "a"}));
    // Four entries went in and two were erased, leaving {7, "a"} and {8, "raise"}.
    EXPECT_EQ(p.size(), 2u);
}

} // namespace
