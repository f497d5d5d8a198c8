#include "fix/state-manager/state-manager.hh"
#include "vorn-test/alloc-count.hh"
#include "vorn-test/seed.hh"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <random>
#include <stdexcept>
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

// More derived states and callbacks than a machine word holds, with primaries added before and
// between them: random changes and applies against a plain model. The model's queue takes the
// dependents of a change not queued yet in front, in registration order (the first apply runs
// the last registered first); a derived value is the sum of its chain's data.
TEST(StateManager, ManyStatesAgainstAModel)
{
    constexpr int derived_count = 150, callback_count = 140;
    auto rng = vorn::test::seeded_rng();
    auto pick = [&](std::size_t n) { return static_cast<int>(rng() % n); };
    state_manager sm;
    std::vector<state_manager::primary> p;
    std::vector<int> data;
    auto new_primary = [&] {
        p.push_back(sm.add_primary());
        data.push_back(0);
    };
    for (int i = 0; i < 4; ++i)
        new_primary();
    std::vector<state_manager::secondary> d;
    std::vector<int> parent, own; // per derived state: parent index (-1: none), own primary
    for (int i = 0; i < derived_count; ++i) {
        if (i == 100)
            for (int k = 0; k < 5; ++k)
                new_primary();
        const int a = pick(p.size());
        const int up = i == 0 || pick(2) ? -1 : pick(d.size());
        own.push_back(a);
        parent.push_back(up);
        if (up < 0)
            d.push_back(sm.add_secondary({p[a]}, {}, [&data, a] { return data[a]; }));
        else
            d.push_back(
                sm.add_secondary({p[a]}, {d[up]}, [&data, a](int v) { return v + data[a]; }));
    }
    std::function<int(int)> model_value = [&](int i) {
        return data[own[i]] + (parent[i] < 0 ? 0 : model_value(parent[i]));
    };
    std::function<bool(int, int)> depends = [&](int i, int a) {
        return own[i] == a || (parent[i] >= 0 && depends(parent[i], a));
    };
    std::vector<int> cb_parent, cb_own;
    std::vector<int> ran;
    for (int c = 0; c < callback_count; ++c) {
        cb_parent.push_back(pick(d.size()));
        cb_own.push_back(pick(p.size()));
        sm.add_callback({p[cb_own[c]]}, {d[cb_parent[c]]}, [&ran, c](int) { ran.push_back(c); });
    }

    std::deque<int> queue;
    std::vector<bool> queued(callback_count, true), marked(p.size(), false);
    for (int c = 0; c < callback_count; ++c)
        queue.push_front(c);
    state_manager::primary last = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        if (pick(4) == 0) {
            ran.clear();
            sm.apply();
            EXPECT_EQ(ran, std::vector<int>(queue.begin(), queue.end()));
            queue.clear();
            std::fill(queued.begin(), queued.end(), false);
            std::fill(marked.begin(), marked.end(), false);
            last = 0;
            EXPECT_EQ(sm.changes(), 0u);
            continue;
        }
        const int a = pick(p.size());
        if (!marked[a]) {
            marked[a] = true;
            last = p[a];
            data[a] = pick(1000);
            std::vector<int> fresh;
            for (int c = 0; c < callback_count; ++c)
                if (!queued[c] && (cb_own[c] == a || depends(cb_parent[c], a)))
                    fresh.push_back(c);
            for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
                queued[*it] = true;
                queue.push_front(*it);
            }
        }
        sm.change(p[a]);
        EXPECT_EQ(sm.changes(), last); // the latest primary newly marked
        const int probe = pick(d.size());
        EXPECT_EQ(sm.get(d[probe]), model_value(probe)) << "derived state " << probe;
    }
}

// A rule and a callback of two parents get both values, in the order of the parents, and
// follow a change behind either.
TEST(StateManager, TwoParents)
{
    state_manager sm;
    const auto p = sm.add_primary(), q = sm.add_primary();
    int x = 1, y = 2;
    std::string log;
    const auto a = sm.add_secondary({p}, {}, [&] { return x; });
    const auto b = sm.add_secondary({q}, {}, [&] { return y; });
    const auto ab = sm.add_secondary({}, {a, b}, [](int u, int v) { return 10 * u + v; });
    sm.add_callback({}, {b, ab}, [&](int v, int w) {
        log += std::to_string(v) + ":" + std::to_string(w) + " ";
    });
    sm.apply();
    x = 3;
    sm.change(p);
    EXPECT_EQ(sm.get(ab), 32);
    sm.apply();
    y = 4;
    sm.change(q);
    sm.apply();
    EXPECT_EQ(log, "2:12 2:32 4:34 ");
    EXPECT_THROW(sm.add_secondary({}, {a, b}, [] { return 0; }), std::invalid_argument);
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
