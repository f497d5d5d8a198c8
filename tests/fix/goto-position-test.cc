// The Goto position dialog's text: which texts name a node or a free point, and the session's
// move to it.
#include "fix/session-impl/goto-position.hh"
#include "session-fixture.hh"
#include "vorn-test/edge-model-check.hh"

#include <cmath>
#include <gtest/gtest.h>

namespace vorn::fix::test {
namespace {

using DT = delta_type;
using vorn::test::at;

// One edge of nodes 1 to 5 at x = 0 .. 4 um; nodes 1 and 5 are its end vertices.
void chain(edge_model& m)
{
    ASSERT_TRUE(vorn::test::replay(
        m, {vorn::test::commit_file(
               delta<DT::add_edge_>{{}, {}, {at(0), at(1), at(2), at(3), at(4)}}, 1)}));
}

TEST(GotoPosition, Texts)
{
    edge_model m;
    chain(m);
    const auto e = m._nodes.at(3).edge;
    ASSERT_NE(e, 0u);
    const Position p3{e, m._nodes.at(3).index, 2048, 0, 0, 1};
    const Position v5{0, 5, 4096, 0, 0, 1};
    const Position free{0, 0, 1024, 2048, -3072, 1};
    struct row {
        const char* text;
        std::optional<Position> want;
    };
    const std::vector<row> rows = {
        {"@3", p3},
        {"@5", v5},
        {"@", {}},
        {"@12a", {}},
        {"@-1", {}},
        {"@+3", {}},
        {"@ 3", {}},
        {"@4294967296", {}},
        {"@4294967295", {}}, // parses; no such node
        {"@99", {}},
        {"(1,2,-3)", free},
        {"( 1, 2, 3)", Position{0, 0, 1024, 2048, 3072, 1}},
        {"(1.5e0,+2,-3)", Position{0, 0, 1536, 2048, -3072, 1}},
        {"(1 ,2,3)", {}},
        {"(1,2,3) ", {}},
        {"(1,2,3", {}},
        {"(1,2)", {}},
        {"(1,2,3,4)", {}},
        {"(a,2,3)", {}},
        {"1,2,3", {}},
        {"", {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_goto_position(r.text, m), r.want) << r.text;

    // Numbers beyond the fixed-point range and not-a-number become its special values.
    const auto big = parse_goto_position("(1e300,-1e300,nan)", m);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->x, node_attr::double_to_ipos(1e300));
    EXPECT_EQ(big->y, node_attr::double_to_ipos(-1e300));
    EXPECT_EQ(big->z, node_attr::double_to_ipos(std::nan("")));
}

TEST(GotoPosition, SessionMoves)
{
    QObject window;
    TestSession s;
    s.set_window(&window);
    chain(s._model);
    s.goto_position("@3"); // not ready yet: nothing
    EXPECT_EQ(s._cur.set, 0u);
    s.set_conn_stage(2);
    s._state_man.apply();
    s.goto_position("@3");
    EXPECT_EQ(s._cur,
              (Position{s._model._nodes.at(3).edge, s._model._nodes.at(3).index, 2048, 0, 0, 1}));
    // Wrong input leaves the position as it is.
    for (const char* bad : {"@4294967296", "(1,2)", "x", ""})
        s.goto_position(bad);
    EXPECT_EQ(s._cur.x, 2048);
    s.goto_position("(0,0,1)");
    EXPECT_EQ(s._cur, (Position{0, 0, 0, 0, 1024, 1}));
}

} // namespace
} // namespace vorn::fix::test
