#include "fix/state-manager/state-manager.hh"
#include "vorn-test/alloc-count.hh"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

namespace {

using vorn::state_manager;

// p1..p4 (p4 has no dependents); d1 = x over {p1}; d2 = d1 + 10 over its parent only;
// c1 {p1}, c2 {p1, p2}, c3 {p2} with parent d2 (so also p1), c4 {p3}. Callbacks log their
// number; c3 logs the value it read as well.
struct Graph {
    state_manager sm;
    int x = 1;
    int evals1 = 0, evals2 = 0;
    std::string log;
    state_manager::primary p1 = sm.add_primary(), p2 = sm.add_primary(), p3 = sm.add_primary(),
                           p4 = sm.add_primary();
    state_manager::secondary d1 = sm.add_secondary({p1}, {}, [this] {
        ++evals1;
        return x;
    });
    state_manager::secondary d2 = sm.add_secondary({}, {d1}, [this](int v) {
        ++evals2;
        return v + 10;
    });
    Graph()
    {
        sm.add_callback({p1}, {}, [this] { log += "1"; });
        sm.add_callback({p1, p2}, {}, [this] { log += "2"; });
        sm.add_callback({p2}, {d2}, [this](int v) { log += "3(" + std::to_string(v) + ")"; });
        sm.add_callback({p3}, {}, [this] { log += "4"; });
    }
    state_manager::primary prim(int i) const { return std::array{p1, p2, p3, p4}[i - 1]; }
};

struct Op {
    char what; // 'c' change primary arg, 'a' apply, 'g' get derived arg, 'x' set x = arg
    int arg = 0;
};

struct Case {
    const char* name;
    bool settle; // apply once after registration, then clear the log and the counters
    std::vector<Op> ops;
    const char* log;
    int evals1, evals2;
    int last_get; // value of the last 'g', or -1
};

TEST(StateManager, Cases)
{
    const Case cases[] = {
        {"first apply runs every callback, last registered first",
         false,
         {{'a'}},
         "43(11)21",
         1,
         1,
         -1},
        {"nothing read, nothing evaluated", false, {}, "", 0, 0, -1},
        {"reading twice without change evaluates once", false, {{'g', 2}, {'g', 2}}, "", 1, 1, 11},
        {"one change runs its callbacks in registration order",
         true,
         {{'x', 5}, {'c', 1}, {'a'}},
         "123(15)",
         1,
         1,
         -1},
        {"callbacks of the primary changed last run first",
         true,
         {{'c', 3}, {'c', 1}, {'a'}},
         "123(11)4",
         1,
         1,
         -1},
        {"... and the other way round", true, {{'c', 1}, {'c', 3}, {'a'}}, "4123(11)", 1, 1, -1},
        {"a callback on two changed primaries runs once",
         true,
         {{'c', 2}, {'c', 1}, {'a'}},
         "123(11)",
         1,
         1,
         -1},
        {"a parent's primary invalidates the child",
         true,
         {{'x', 7}, {'c', 1}, {'g', 2}},
         "",
         1,
         1,
         17},
        {"a repeated change keeps the value cached",
         true,
         {{'c', 1}, {'x', 2}, {'g', 1}, {'x', 3}, {'c', 1}, {'g', 1}},
         "",
         1,
         0,
         2},
        {"the next change after apply invalidates again",
         true,
         {{'c', 1}, {'x', 2}, {'g', 1}, {'a'}, {'x', 3}, {'c', 1}, {'g', 1}},
         "123(12)",
         2,
         1,
         3},
        {"a change of an unrelated primary keeps the cache",
         true,
         {{'x', 9}, {'c', 2}, {'g', 2}},
         "",
         0,
         0,
         11},
        {"a primary without dependents", true, {{'c', 4}, {'a'}}, "", 0, 0, -1},
        {"apply with nothing marked does nothing", true, {{'a'}, {'a'}}, "", 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        if (c.settle) {
            g.sm.apply();
            g.log.clear();
            g.evals1 = g.evals2 = 0;
        }
        int last = -1;
        for (const Op& op : c.ops) {
            switch (op.what) {
            case 'c':
                g.sm.change(g.prim(op.arg));
                EXPECT_EQ(g.sm.changes(), g.prim(op.arg)); // the head is the latest change
                break;
            case 'a':
                g.sm.apply();
                EXPECT_EQ(g.sm.changes(), 0u);
                break;
            case 'g':
                last = g.sm.get(op.arg == 1 ? g.d1 : g.d2);
                break;
            case 'x':
                g.x = op.arg;
                break;
            }
        }
        EXPECT_EQ(g.log, c.log);
        EXPECT_EQ(g.evals1, c.evals1);
        EXPECT_EQ(g.evals2, c.evals2);
        EXPECT_EQ(last, c.last_get);
    }
}

TEST(StateManager, ChangeAndApplyDoNotAllocate)
{
    // Callbacks and rules that allocate nothing themselves, over a parent chain.
    state_manager sm;
    const auto p = sm.add_primary(), q = sm.add_primary();
    int x = 0, seen = 0;
    const auto d = sm.add_secondary({p}, {}, [&] { return x; });
    const auto e = sm.add_secondary({q}, {d}, [&](int v) { return v + 1; });
    sm.add_callback({}, {e}, [&](int v) { seen += v; });
    sm.add_callback({p, q}, {}, [&] { ++seen; });
    sm.apply();
    const long base = vorn::test::allocations();
    for (int i = 0; i < 1000; ++i) {
        x = i;
        sm.change(p);
        sm.change(q);
        sm.change(p);
        sm.apply();
    }
    EXPECT_EQ(vorn::test::allocations() - base, 0);
    EXPECT_GT(seen, 0);
}

TEST(StateManagerDeath, ChangeOfIdZeroIsAFault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    state_manager sm;
    sm.add_primary();
    EXPECT_DEATH(sm.change(0), "ci != 0|ci!=0");
}

} // namespace
