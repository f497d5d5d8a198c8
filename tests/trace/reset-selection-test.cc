// The reset selection: the difference file grammar, the three modes, the near-miss pass and the
// canonical form of the resulting delta.
#include "trace-model.hh"
#include "trace/reset-selection.hh"
#include "vorn-test/temp-dir.hh"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>

namespace vorn::trace {
namespace {

using vorn::test::chain_node;
constexpr std::uint32_t pr = 0x10000;

node_attr at(double x, double y, double z, std::uint32_t misc = pr)
{
    return node_attr{
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        misc};
}

std::vector<chain_node> line(node_id first, int n, double x0, double y, double dx = 1,
                             std::uint32_t misc = pr)
{
    std::vector<chain_node> c;
    for (int i = 0; i < n; ++i)
        c.push_back({first + static_cast<node_id>(i), at(x0 + i * dx, y, 0, misc)});
    return c;
}

std::set<node_id> nodes_of(const delta<delta_type::reset_proofread_>& d)
{
    std::vector<node_id> ids;
    EXPECT_TRUE(expand_node_list(d.nodes, ids));
    EXPECT_EQ(std::set<node_id>(ids.begin(), ids.end()).size(), ids.size()) << "listed twice";
    auto copy = d;
    using traits = delta_traits<void, delta_type::reset_proofread_>;
    EXPECT_EQ(traits::cannolize(copy), 0);
    return {ids.begin(), ids.end()};
}

std::vector<std::pair<node_id, std::string>> props_of(const delta<delta_type::reset_proofread_>& d)
{
    std::vector<std::pair<node_id, std::string>> out;
    for (const auto& p : d.props)
        out.emplace_back(p.node, p.text);
    return out;
}

TEST(ResetSelection, DifferenceFileLines)
{
    edge_model m;
    auto c = line(1, 20, 0, 0);
    c[6].attr.misc = 0; // node 7 is not proofread
    vorn::test::build_model(m, {c});
    struct row {
        std::string text;
        std::set<node_id> nodes;
        const char* error;
    };
    const row rows[] = {
        {"+12\n!13\n-0014\n", {12, 13, 14}, nullptr},
        {"+3/4\n-5/6", {3, 4, 5, 6}, nullptr},
        {"+12\r\n\n\r\n+2\n", {2, 12}, nullptr},
        {"+7\n+99\n+4294967295\n", {}, nullptr},
        {"=12\n", {}, "wrong diff format"},
        {"!3/4\n", {}, "wrong diff format"},
        {"=3/4\n", {}, "wrong diff format"},
        {"+\n", {}, "cannot parse line"},
        {"+ 12\n", {}, "cannot parse line"},
        {"+4294967296\n", {}, "cannot parse line"},
        {"+12x\n", {}, "cannot parse line 2"},
        {"+12/\n", {}, "cannot parse line 3"},
        {"+12/x\n", {}, "cannot parse line 3"},
        {"+12/4294967296\n", {}, "cannot parse line 3"},
        {"+12/34 \n", {}, "cannot parse line 4"},
        {"+1\n+12/34/5\n", {}, "cannot parse line 4"},
    };
    vorn::test::temp_dir dir;
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        auto file = dir.write("d.diff", r.text);
        try {
            auto d = read_diff_batches(m, {file.string()}, false);
            EXPECT_FALSE(r.error) << "no error";
            EXPECT_EQ(nodes_of(d), r.nodes);
            EXPECT_TRUE(d.props.empty());
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), r.error ? r.error : "(none)");
        }
    }
    // Files are read in order; a missing one fails the whole call.
    auto a = dir.write("a.diff", "+1\n");
    auto b = dir.write("b.diff", "+2\n");
    EXPECT_EQ(nodes_of(read_diff_batches(m, {a.string(), b.string()}, false)),
              (std::set<node_id>{1, 2}));
    try {
        read_diff_batches(m, {a.string(), (dir / "missing").string()}, false);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to read file");
    }
    // The reader lock was released on the way out: an updater can take the model.
    edge_model::updater u(m);
}

// A star: centre 1 with three arms (2-3-4, 5-6-7, 8-9-10) and a separate pair 20-21; tips carry
// state=end, the inner node 6 state=end, the centre state=busy; '.traced' on 3 and 20.
void build_star(edge_model& m, std::uint32_t misc)
{
    auto arm = [&](node_id a, double dx, double dy) {
        std::vector<chain_node> c{{1, at(0, 0, 0, misc)}};
        for (int i = 1; i <= 3; ++i)
            c.push_back({a + i - 1, at(dx * i * 10, dy * i * 10, 0, misc)});
        return c;
    };
    vorn::test::build_model(
        m, {arm(2, 1, 0), arm(5, -1, 0), arm(8, 0, 1), line(20, 2, 500, 500, 1, misc)},
        {{{4, "state"}, "end"},
         {{7, "state"}, "end"},
         {{10, "state"}, "end"},
         {{6, "state"}, "end"},
         {{1, "state"}, "busy"},
         {{3, ".traced"}, "1"},
         {{20, ".eval"}, "(0,0,1)"},
         {{21, "error"}, "x"},
         {{9, "note"}, "kept"}});
}

TEST(ResetSelection, DiffAndResetAllModes)
{
    vorn::test::temp_dir dir;
    auto file = dir.write("d.diff", "+3\n");
    const std::vector<std::pair<node_id, std::string>> removed_diff{
        {3, ".traced"}, {4, "state"}, {6, "state"}, {7, "state"}, {10, "state"}, {20, ".eval"}};
    {
        edge_model m;
        build_star(m, pr);
        // Diff mode: the listed node plus the state nodes that are not tips (6 inner, 1 branch);
        // every state=end goes, by the state pass or by the vertex pass.
        auto d = read_diff_batches(m, {file.string()}, false);
        EXPECT_EQ(nodes_of(d), (std::set<node_id>{1, 3, 6}));
        EXPECT_EQ(props_of(d), removed_diff);
        // With reset-all as well, every node.
        auto all = read_diff_batches(m, {file.string()}, true);
        EXPECT_EQ(nodes_of(all).size(), 12u);
        EXPECT_EQ(props_of(all), removed_diff);
        // Reset-all alone: every node, only the '.'-keys.
        auto only = read_diff_batches(m, {}, true);
        EXPECT_EQ(nodes_of(only).size(), 12u);
        EXPECT_EQ(props_of(only),
                  (std::vector<std::pair<node_id, std::string>>{{3, ".traced"}, {20, ".eval"}}));
    }
    {
        edge_model m;
        build_star(m, 0); // nothing proofread
        auto only = read_diff_batches(m, {}, true);
        EXPECT_TRUE(nodes_of(only).empty());
        EXPECT_EQ(props_of(only),
                  (std::vector<std::pair<node_id, std::string>>{{3, ".traced"}, {20, ".eval"}}));
    }
}

// Each listed node counts with the mark it carries where it first appears in the model's order:
// three stars whose centres carry different marks on their five edges (two arms run towards
// the centre), isolated vertices, an unknown id. A few listed nodes of a large model are found
// through the model's index of nodes, many by a walk over every point; both give the rule's
// result.
TEST(ResetSelection, FirstAppearanceDecides)
{
    edge_model m;
    std::vector<std::vector<chain_node>> chains;
    for (node_id s = 0; s < 3; ++s) {
        const node_id centre = 10000 * (s + 1);
        for (node_id a = 0; a < 5; ++a) {
            std::vector<chain_node> c{{centre, at(1000.0 * s, 0, 0)}};
            for (int i = 1; i < 40; ++i)
                c.push_back(
                    {centre + 100 * (a + 1) + static_cast<node_id>(i),
                     at(1000.0 * s + i * std::cos(a), i * std::sin(a), 0, i % 3 != 0 ? pr : 0)});
            if (a % 3 == 0)
                std::reverse(c.begin(), c.end());
            chains.push_back(c);
        }
    }
    vorn::test::build_model(m, chains);
    {
        edge_model::updater u(m);
        ASSERT_EQ(m.add_vert(7, at(5000, 0, 0)), 7u);
        ASSERT_EQ(m.add_vert(8, at(5000, 50, 0, 0)), 8u);
        ASSERT_TRUE(u.apply());
    }
    std::uint32_t k = 0;
    for (auto& [id, e] : m._edges)
        for (std::size_t i : {std::size_t{0}, e.points.size() - 1})
            if (e.nodes[i] % 10000 == 0)
                e.points[i].misc = misc_attr(++k % 2 != 0 ? pr : 0);

    std::vector<node_id> few{10000, 20000, 30000, 10101, 10103, 20139, 30539, 7, 8, 99999};
    std::vector<node_id> many = few;
    for (node_id n = 20301; n <= 20339; ++n)
        many.push_back(n);
    vorn::test::temp_dir dir;
    for (const auto* listed : {&few, &many}) {
        std::string text;
        for (node_id n : *listed)
            text += "+" + std::to_string(n) + "\n";
        const std::set<node_id> chosen(listed->begin(), listed->end());
        std::set<node_id> want, seen;
        for (const auto& [id, e] : m._edges)
            for (std::size_t i = 0; i < e.nodes.size(); ++i)
                if (chosen.count(e.nodes[i]) && seen.insert(e.nodes[i]).second &&
                    e.points[i].misc.proofread())
                    want.insert(e.nodes[i]);
        for (const auto& [v, info] : m._vertices)
            if (info.edges.empty() && chosen.count(v) && info.attr.misc.proofread())
                want.insert(v);
        EXPECT_TRUE(want.count(7));
        EXPECT_EQ(nodes_of(read_diff_batches(m, {dir.write("d.diff", text).string()}, false)), want)
            << listed->size() << " listed";
    }
}

TEST(ResetSelection, AutomaticMode)
{
    // Roots, errors, branch points and state nodes.
    {
        edge_model m;
        build_star(m, pr);
        auto d = read_diff_batches(m, {}, false);
        // 1 branch (and state), 6 state, 21 error; arms 10 units apart never come close.
        EXPECT_EQ(nodes_of(d), (std::set<node_id>{1, 6, 21}));
    }
    // Near misses: two parallel edges 2 units apart are listed, 4 units apart not, a U-turn of
    // one edge never counts against itself; the pairs straddle grid cells and negative
    // coordinates.
    {
        edge_model m;
        std::vector<chain_node> u;
        for (int i = 0; i < 11; ++i)
            u.push_back({static_cast<node_id>(300 + i), at(-300 + i, 0, 0)});
        for (int i = 0; i < 11; ++i)
            u.push_back({static_cast<node_id>(311 + i), at(-290 - i, 2, 0)});
        vorn::test::build_model(m, {line(1, 21, 54, -1), line(101, 21, 54, 1),
                                    line(201, 21, 1000, 0), line(231, 21, 1000, 4), u});
        auto d = read_diff_batches(m, {}, false);
        std::set<node_id> want;
        for (node_id n = 1; n <= 21; ++n) {
            want.insert(n);
            want.insert(100 + n);
        }
        EXPECT_EQ(nodes_of(d), want);
        EXPECT_TRUE(d.props.empty());
    }
    // Loops: every node of an edge flagged as part of a cycle, and a flagged vertex.
    {
        edge_model m;
        vorn::test::build_model(m, {line(10, 3, 100, 100, 10), line(20, 3, 500, 500, 10)});
        for (auto& [id, e] : m._edges)
            e.loop = e.left == 10 || e.right == 10;
        m._vertices.at(22).loop = true;
        EXPECT_EQ(nodes_of(read_diff_batches(m, {}, false)), (std::set<node_id>{10, 11, 12, 22}));
    }
}

} // namespace
} // namespace vorn::trace
