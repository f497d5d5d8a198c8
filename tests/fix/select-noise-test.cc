// Select noise: the dialog's text, and which nodes of which edges are chosen.
#include "fix/session-impl/select-noise.hh"
#include "session-fixture.hh"
#include "vorn-test/edge-model-check.hh"

#include <algorithm>
#include <gtest/gtest.h>

namespace vorn::fix::test {
namespace {

using DT = delta_type;
using vorn::test::at;

TEST(SelectNoise, Limits)
{
    struct row {
        const char* text;
        std::optional<std::pair<std::uint32_t, double>> want;
    };
    const std::vector<row> rows = {
        {"5 10", std::pair{5u, 10.0}},
        {" 5\t1e1 and more", std::pair{5u, 10.0}},
        {"5 +2.5", std::pair{5u, 2.5}},
        {"5", {}},
        {"x 10", {}},
        {"5 x", {}},
        {"-1 10", {}},
        {"4294967296 1", {}},
        {"", {}},
    };
    for (const auto& r : rows) {
        const auto got = parse_noise_limits(r.text);
        ASSERT_EQ(got.has_value(), r.want.has_value()) << r.text;
        if (got) {
            EXPECT_EQ(got->max_nodes, r.want->first) << r.text;
            EXPECT_EQ(got->max_length, r.want->second) << r.text;
        }
    }
}

// Orphan pieces of every kind that is taken or passed over, and one neuron.
void build(edge_model& m)
{
    auto edge = [&](node_id nid0, std::vector<node_attr> pts, link_id left = {}) {
        ASSERT_TRUE(vorn::test::replay(
            m, {vorn::test::commit_file(delta<DT::add_edge_>{left, {}, std::move(pts)}, nid0)}));
    };
    auto prop = [&](node_id n, const char* text) {
        ASSERT_TRUE(vorn::test::replay(
            m, {vorn::test::commit_file(delta<DT::add_prop_>{{n, 0}, {}, text}, 0)}));
    };
    edge(1, {at(0), at(1), at(2)});                                               // taken whole
    edge(10, {at(0, 10), at(1, 10), at(2, 10), at(3, 10), at(4, 10), at(5, 10)}); // 6 points
    edge(30, {at(0, 30), at(11, 30)});                                            // 11 um
    edge(40, {at(0, 40), at(10, 40)}); // exactly 10 um: taken
    edge(50, {at(0, 50), at(1, 50), at(2, 50)});
    prop(50, "root"); // a neuron's
    edge(60, {at(0, 60), at(1, 60)});
    prop(61, "state=end");
    edge(70, {at(0, 70), at(1, 70, 0, 0x10000), at(2, 70)}); // a proofread point
    // A junction at 81: three short dangling edges, taken without the junction.
    edge(80, {at(0, 80), at(1, 80), at(2, 80)});
    edge(90, {at(1, 80), at(1, 81), at(1, 82)}, {81, 0});
}

TEST(SelectNoise, ChosenNodes)
{
    edge_model m;
    build(m);
    auto nodes = [&](std::uint32_t n, double l) {
        std::vector<node_id> out;
        for (const auto& [id, attr] : select_noise_nodes(m, {n, l}))
            out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(nodes(5, 10), (std::vector<node_id>{1, 2, 3, 40, 41, 80, 82, 90, 91}));
    EXPECT_EQ(nodes(6, 11), (std::vector<node_id>{1, 2, 3, 10, 11, 12, 13, 14, 15, 30, 31, 40, 41,
                                                  80, 82, 90, 91}));
    EXPECT_EQ(nodes(2, 1), (std::vector<node_id>{80, 82}));
    EXPECT_EQ(nodes(0, 100), std::vector<node_id>{});
}

TEST(SelectNoise, SessionReplacesSelectionAndClearsTarget)
{
    QObject window;
    TestSession s;
    s.set_window(&window);
    build(s._model);
    s._tgt = Position{0, 1, 0, 0, 0, 1};
    s._selection.push_back({7, {}});
    s.select_noise("5"); // wrong input: nothing changes
    EXPECT_EQ(s._selection.size(), 1u);
    EXPECT_EQ(s._tgt.set, 1u);
    s.select_noise("5 10");
    EXPECT_EQ(s._tgt, Position{});
    EXPECT_EQ(s._selection.size(), 9u);
    s.select_noise("0 0"); // nothing found: the target stays cleared, the selection empty
    EXPECT_TRUE(s._selection.empty());
}

} // namespace
} // namespace vorn::fix::test
