#include "vorn/delta.hh"
#include "vorn/detail/delta-stats.hh"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using vorn::delta;
using vorn::delta_traits;
using vorn::delta_type;
using vorn::misc_attr;
using vorn::node_attr;

// The stream form; the string form, appended behind text already there, must be the same.
template <delta_type T>
std::string dump(const delta<T>& d, unsigned verbose, vorn::node_id nid0 = 100)
{
    std::ostringstream os;
    delta_traits<void, T>::dump(d, os, verbose, nid0);
    std::string appended = "before";
    delta_traits<void, T>::dump(d, appended, verbose, nid0);
    EXPECT_EQ(appended, "before" + os.str());
    return os.str();
}

node_attr at(int x, int y, int z, double radius = 1.0, unsigned type = 0)
{
    misc_attr m;
    m.set_type(type);
    m.set_radius(radius);
    return {{x * 1024, y * 1024, z * 1024}, m};
}

TEST(DeltaDump, AddPatchWorkedExample)
{
    delta<delta_type::add_patch_> d{
        {{1, {5, 0}}, {3, {9, 8}}},
        {{2, "root=a"}, {0xFFFFFFFF, "log text"}},
        {{node_attr{}, 0}, {at(1, 1, 1), 1}, {at(2, 0, 0), 2}, {at(0, 0, 1), 2}}};
    EXPECT_EQ(dump(d, 1), "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 1; 0 0 0 0; 0 0\n"
                          "links:\n"
                          "  - 1/@5\n"
                          "  - 3/@9-8\n"
                          "props:\n"
                          "  - +2/root=a\n"
                          "  - +4294967295/log text\n"
                          "nodes:\n"
                          "  - @5 (0,0,0;0,0)/0\n"
                          "  - +@100 (1,1,1;0,1)/1\n"
                          "  - @9-8 (2,0,0;0,1)/2\n"
                          "  - +@101 (0,0,1;0,1)/2\n");
    EXPECT_EQ(dump(d, 0), "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 1; 0 0 0 0; 0 0\n");
    // A link written {0, b} shows as @b.
    delta<delta_type::add_patch_> odd{{{1, {0, 6}}}, {}, {{node_attr{}, 0}}};
    EXPECT_EQ(dump(odd, 1), "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 1; 0 0 0 0; 0 0\nlinks:\n  - "
                            "1/@6\nprops:\nnodes:\n  - +@100 (0,0,0;0,0)/0\n");
}

TEST(DeltaDump, AddEdge)
{
    delta<delta_type::add_edge_> three{{}, {7, 0}, {at(1, 2, 3, 1, 2), at(4, 5, 6), node_attr{}}};
    EXPECT_EQ(dump(three, 0), "stats: 1.30 1 1 0 1 3; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n");
    EXPECT_EQ(dump(three, 1), "stats: 1.30 1 1 0 1 3; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
                              "left: +@100 (1,2,3;2,1)\n"
                              "right: @7 (0,0,0;0,0)\n"
                              "nodes:\n"
                              "  - +@101 (4,5,6;0,1)\n");

    delta<delta_type::add_edge_> two{{}, {}, {at(0, 0, 0), at(1, 0, 0)}};
    EXPECT_EQ(dump(two, 1), "stats: 0.87 1 0 0 2 2; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
                            "left: +@100 (0,0,0;0,1)\n"
                            "right: +@101 (1,0,0;0,1)\n"
                            "nodes:\n");

    delta<delta_type::add_edge_> four{
        {9, 8}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(3, 0, 0)}};
    EXPECT_EQ(dump(four, 1), "stats: 1.73 1 0 1 1 4; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
                             "left: @9-8 (0,0,0;0,1)\n"
                             "right: +@102 (3,0,0;0,1)\n"
                             "nodes:\n"
                             "  - +@100 (1,0,0;0,1)\n"
                             "  - +@101 (2,0,0;0,1)\n");

    // Without nodes there is nothing to show but the places.
    EXPECT_EQ(dump(delta<delta_type::add_edge_>{}, 1),
              "stats: 0.00 1 0 0 2 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
              "left: +@100\nright: +@100\nnodes:\n");
}

TEST(DeltaDump, PropsAndLists)
{
    struct row {
        std::string got, want;
    };
    const row rows[] = {
        {dump(delta<delta_type::add_prop_>{{}, at(1, 2, 3), "note=hi"}, 1),
         "stats: 2.82 0 0 0 0 0; 1 0 0 1; 0; 0; 0 0 0 0; 0 0\n"
         "link: +@100\nnode: (1,2,3;0,1)\nprop: note=hi\n"},
        {dump(delta<delta_type::add_prop_>{{5, 0}, {}, "a"}, 1),
         "stats: 2.82 0 0 0 0 0; 1 1 0 0; 0; 0; 0 0 0 0; 0 0\n"
         "link: @5\nnode: (0,0,0;0,0)\nprop: a\n"},
        {dump(delta<delta_type::add_prop_>{{7, 5}, {}, "a"}, 0),
         "stats: 2.82 0 0 0 0 0; 1 0 1 0; 0; 0; 0 0 0 0; 0 0\n"},
        {dump(delta<delta_type::chg_prop_>{42, "state=end"}, 1),
         "stats: 0.00 0 0 0 0 0; 0 0 0 0; 1; 0; 0 0 0 0; 0 0\nnode: 42\nprop: state=end\n"},
        {dump(delta<delta_type::del_patch_>{{{5, "note"}}, {10, 11, 12}}, 1),
         "stats: 1.39 0 0 0 0 0; 0 0 0 0; 0; 0; 1 1 0 2; 0 0\n"
         "props:\n  - -5/note\nnodes:\n  - -@10\n  - -@11\n  - -@12\n"},
        {dump(delta<delta_type::proofread_>{{100, 101, 99}}, 1),
         "stats: 0.43 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 1 3\n"
         "nodes:\n  - @100\n  - @101\n  - @99\n"},
        {dump(delta<delta_type::reset_proofread_0_>{{7, 9}, {{9, "state"}}}, 1),
         "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
         "nodes:\n  - @7\n  - @9\nprops:\n  - -9/state\n"},
        {dump(delta<delta_type::reset_proofread_>{{33, 7, 0, 11}, {{9, "state"}}}, 1),
         "stats: 0.00 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 0 0\n"
         "nodes:\n  - @33\n  - @7\n  - @0\n  - @11\nprops:\n  - -9/state\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.got, r.want);
}

// The string form writes coordinates and radii with std::to_chars; a stream with default
// formatting is the reference: fractions, six significant digits, exponent form, infinities and
// not-a-number.
TEST(DeltaDump, NumberFormsMatchTheStream)
{
    const std::int32_t codes[] = {1,
                                  -1,
                                  1536,
                                  -123456789,
                                  1023999999,
                                  2147483646,
                                  -2147483646,
                                  node_attr::pos_inf,
                                  node_attr::neg_inf,
                                  node_attr::not_a_number};
    const std::uint32_t miscs[] = {0, 0x1F, 0x20, 0x7FE0, 0xF800, 0xF820, 0x1FFFF};
    delta<delta_type::add_patch_> d;
    for (std::size_t i = 0; i < std::size(codes); ++i)
        d.nodes.push_back(
            {{{codes[i], codes[(i + 3) % std::size(codes)], 7}, misc_attr{miscs[i % 7]}},
             static_cast<std::uint32_t>(i)});
    const std::string text = dump(d, 1);
    EXPECT_NE(text.find("(0.000976562,"), std::string::npos) << text;
    EXPECT_NE(text.find("inf"), std::string::npos) << text;
    EXPECT_NE(text.find("nan"), std::string::npos) << text;
    EXPECT_NE(text.find("e+06"), std::string::npos) << text;
}

TEST(DeltaStats, DeletionEndsAndSteps)
{
    struct row {
        std::vector<vorn::node_id> nodes;
        std::uint32_t ends, steps;
    };
    const row rows[] = {
        {{}, 0, 0},
        {{10}, 1, 0},
        {{10, 11}, 0, 1},
        {{10, 10}, 0, 1},
        {{10, 10, 11, 12, 12}, 2, 2},
        {{10, 11, 12, 13}, 0, 3},
        {{10, 10, 10}, 2, 0},
        {{10, 11, 0, 12, 13, 13}, 1, 4},
    };
    for (const auto& r : rows) {
        auto s = vorn::stats_of(delta<delta_type::del_patch_>{{{1, "a"}, {2, "b"}}, r.nodes});
        EXPECT_EQ(s.deletions, 1u);
        EXPECT_EQ(s.props_deleted, 2u);
        EXPECT_EQ(s.del_ends, r.ends) << r.nodes.size();
        EXPECT_EQ(s.del_steps, r.steps) << r.nodes.size();
    }
    vorn::delta_stats all;
    all.edge_nodes = 1000;
    all.props_added = 10;
    all.del_steps = 100;
    all.nodes_proofread = 10000;
    EXPECT_DOUBLE_EQ(all.score(), 433 + 28.2 + 69.6 + 1450);
    EXPECT_EQ(all.line(), "stats: 1980.80 0 0 0 0 1000; 10 0 0 0; 0; 0; 0 0 0 100; 0 10000");
    // Every counter in its place, the largest values, and scores whose rounding "%.2f" decides.
    vorn::delta_stats big;
    std::uint32_t* fields[] = {&big.edges,          &big.edge_ends_node,   &big.edge_ends_segment,
                               &big.edge_ends_free, &big.edge_nodes,       &big.props_added,
                               &big.props_at_node,  &big.props_at_segment, &big.props_at_new_node,
                               &big.props_changed,  &big.patches,          &big.deletions,
                               &big.props_deleted,  &big.del_ends,         &big.del_steps,
                               &big.proofreads,     &big.nodes_proofread};
    for (std::uint32_t scale : {1u, 3u, 7u, 4294967295u}) {
        for (std::size_t i = 0; i < std::size(fields); ++i)
            *fields[i] = scale == 4294967295u ? scale : scale * static_cast<std::uint32_t>(i + 1);
        char want[512];
        std::snprintf(want, sizeof want,
                      "stats: %.2lf %u %u %u %u %u; %u %u %u %u; %u; %u; %u %u %u %u; %u %u",
                      big.score(), big.edges, big.edge_ends_node, big.edge_ends_segment,
                      big.edge_ends_free, big.edge_nodes, big.props_added, big.props_at_node,
                      big.props_at_segment, big.props_at_new_node, big.props_changed, big.patches,
                      big.deletions, big.props_deleted, big.del_ends, big.del_steps, big.proofreads,
                      big.nodes_proofread);
        EXPECT_EQ(big.line(), want);
    }
    EXPECT_EQ(vorn::stats_of(delta<delta_type::reset_proofread_>{{0, 5}, {{5, "a"}}}),
              vorn::delta_stats{});
}

} // namespace
