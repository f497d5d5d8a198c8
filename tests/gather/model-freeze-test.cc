// ctest-labels: tsan
// Snapshots that hold the model's tables still while commits go on: every commit made during a
// freeze (accepted, refused, told to retry, in groups that succeed or fail) leaves the model as
// it would be without the freeze, and the snapshot shows the state at its commit number.
#include "gather/commit-stats.hh"
#include "gather/model-snapshot.hh"
#include "gather/model.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/model-state.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <utility>

using namespace vorn;
using namespace vorn::test;

namespace {

using outcome = gather_model::outcome;

// One delta as a client sends it.
struct recorded {
    std::uint16_t type;
    std::string body;
};

template <delta_type D>
recorded record(const delta<D>& d)
{
    return {static_cast<std::uint16_t>(D), encode(d)};
}

recorded next_delta(delta_source& src, const gather_model& oracle)
{
    recorded r;
    src.next(oracle, [&](const auto& d) { r = record(d); });
    return r;
}

commit_history history(std::uint32_t base)
{
    commit_history h;
    h._base = base;
    return h;
}

// One commit through prepare and apply, as the single COMMIT job makes it.
outcome commit_single(gather_model& m, const recorded& r, std::uint32_t base)
{
    gather_model::pending_commit pc(m, r.type, make_mem_file(r.body));
    auto [ok, n] = m.prepare(pc);
    if (!ok)
        return {0, 0, n};
    return m.apply(pc, "ann", history(base));
}

bool accepted(const outcome& o)
{
    return std::get<0>(o) != 0;
}
bool refused(const outcome& o)
{
    return std::get<0>(o) == 0 && std::get<1>(o) == 0;
}

// What a snapshot says of a graph: nodes, links, property texts, logs and the commit number,
// independent of how the graph is cut into chains.
struct state_view {
    std::map<node_id, std::pair<std::array<std::int32_t, 3>, std::uint32_t>> nodes;
    std::set<std::pair<node_id, node_id>> links;
    std::vector<std::pair<node_id, std::string>> props;
    std::vector<std::string> logs;
    std::uint32_t commits{};

    friend bool operator==(const state_view&, const state_view&) = default;
    friend void PrintTo(const state_view& v, std::ostream* os)
    {
        *os << "commit " << v.commits << ": " << v.nodes.size() << " nodes, " << v.links.size()
            << " links, " << v.props.size() << " props, " << v.logs.size() << " logs";
    }
};

state_view view_of(const model_state& st)
{
    state_view v;
    for (const auto& e : st.edges) {
        EXPECT_EQ(e.nodes.size(), e.points.size());
        for (std::size_t i = 0; i < e.nodes.size() && i < e.points.size(); ++i) {
            v.nodes[e.nodes[i]] = {e.points[i].ipos, e.points[i].misc.word()};
            if (i > 0)
                v.links.insert(std::minmax(e.nodes[i - 1], e.nodes[i]));
        }
    }
    for (const auto& p : st.props)
        v.props.emplace_back(p.node, p.text);
    std::sort(v.props.begin(), v.props.end());
    v.logs = st.logs;
    v.commits = st.commit_num;
    return v;
}

state_view view_of(const tables& t)
{
    state_view v;
    for (const auto& [id, pos, misc, nref] : t.nodes)
        v.nodes[id] = {pos, misc};
    for (const auto& [a, b] : t.links)
        v.links.insert(std::minmax(a, b));
    for (const auto& [node, key, value] : t.props)
        v.props.emplace_back(node, key + "=" + value);
    std::sort(v.props.begin(), v.props.end());
    v.logs = t.logs;
    v.commits = t.commits;
    return v;
}

model_state decode(const mem_file& f)
{
    std::string bytes;
    for (std::uint64_t off = 0; off < f.size();) {
        auto piece = f.map(off);
        bytes.append(piece.data(), piece.size());
        off += piece.size();
    }
    std::stringbuf sb(bytes);
    model_state st;
    EXPECT_TRUE(st.load(sb));
    return st;
}

model_state snapshot(const gather_model& m)
{
    std::unique_lock<std::mutex> lk(m.mutex(), std::defer_lock);
    return decode(m.dump(lk));
}

// The snapshot of the tables a freeze holds.
model_state snapshot(const gather_model::table_freeze& f)
{
    return decode(gather_PRIV::encode_state(
        gather_PRIV::copy_state(f.nodes(), f.links(), f.props(), f.logs(), f.commit_num())));
}

struct tallies {
    std::int32_t nn, nnr, nt, ntr;
    friend bool operator==(const tallies&, const tallies&) = default;
};

tallies tally(const gather_model& m)
{
    std::vector<commit_stats> records;
    tallies t{};
    std::uint64_t c;
    m.collect_stats(records, t.nn, t.nnr, t.nt, t.ntr, c);
    return t;
}

tables picture_with(const gather_model& oracle, std::uint32_t commits)
{
    tables t = picture(oracle);
    t.commits = commits;
    return t;
}

// A chain of n new nodes away from what delta_source draws.
recorded long_chain(std::size_t n, double y)
{
    std::vector<node_attr> nodes;
    for (std::size_t i = 0; i < n; ++i)
        nodes.push_back(at(1000 + 0.5 * static_cast<double>(i), y, 50));
    return record(edge({}, {}, std::move(nodes)));
}

// A client's base: up to date, or a few commits behind, so that some commits clash.
std::uint32_t some_base(std::mt19937& rng, const gather_model& m)
{
    const std::uint32_t n = m.num_commits();
    const std::uint32_t behind = rng() % 4 == 0 ? 1 + rng() % 3 : 0;
    return n > behind ? n - behind : 0;
}

} // namespace

// A history, then a freeze during which commits of every kind and outcome go on: single ones,
// a group that is stored, a group whose transaction the archive refuses, and more single ones.
// The frozen tables give the snapshot of the freeze's commit number; reads during the freeze
// see the commits; after the merge the model equals a plain replay of the accepted commits.
TEST(ModelFreeze, CommitsDuringAFreezeLandAsWithout)
{
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    temp_dir dir;
    gather_model m(dir / "f.repo");
    m.get_archive()->begin_buffered(2);
    gather_model oracle;
    delta_source src(seed);
    int kinds[3] = {}; // accepted, refused, retried

    // Oracle and model agree on every delta the model takes or refuses.
    auto single = [&] {
        const recorded r = next_delta(src, oracle);
        const outcome o = commit_single(m, r, some_base(rng, m));
        if (accepted(o) || refused(o)) {
            ASSERT_EQ(replay_bytes(oracle, r.type, r.body), accepted(o));
        }
        ++kinds[accepted(o) ? 0 : refused(o) ? 1 : 2];
    };
    for (int k = 0; k < 150; ++k)
        ASSERT_NO_FATAL_FAILURE(single());
    const tables at_freeze = picture_with(oracle, m.num_commits());

    std::unique_lock<std::mutex> lk(m.mutex(), std::defer_lock);
    {
        gather_model::table_freeze f(m, lk);
        EXPECT_EQ(f.commit_num(), m.num_commits());
        EXPECT_TRUE(lk.mutex()->try_lock()) << "the freeze keeps the lock";
        lk.mutex()->unlock();
        for (int k = 0; k < 120; ++k)
            ASSERT_NO_FATAL_FAILURE(single());

        // A group, stored.
        std::uint32_t next = m.num_commits();
        for (int k = 0; k < 30; ++k) {
            const recorded r = next_delta(src, oracle);
            const outcome o = m.group_commit(r.type, make_mem_file(r.body), "grp", history(next));
            ASSERT_TRUE(accepted(o) || refused(o));
            ASSERT_EQ(replay_bytes(oracle, r.type, r.body), accepted(o));
            next += accepted(o);
        }
        m.end_group();
        ASSERT_EQ(m.num_commits(), next);

        // A group whose ninth stored commit finds its name taken: all of it is taken out again.
        const std::uint32_t first = m.num_commits();
        {
            char name[32];
            auto w = m.get_archive()->get_writer(to_string_lex(name, first + 8));
            w.write("x", 1);
            ASSERT_TRUE(w.flush());
        }
        testing::internal::CaptureStderr();
        int stored = 0;
        bool failed = false;
        for (int k = 0; k < 200 && !failed; ++k) {
            const recorded r = next_delta(src, oracle);
            try {
                stored += accepted(
                    m.group_commit(r.type, make_mem_file(r.body), "grp", history(first + stored)));
            } catch (const std::runtime_error&) {
                failed = true;
            }
        }
        bool told = false;
        m.on_group_end([&](const std::exception_ptr& e) { told = e != nullptr; });
        m.end_group();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(failed && told);
        EXPECT_GE(stored, 8); // the archive may notice the taken name only at the next write
        EXPECT_EQ(m.num_commits(), first);

        // Up to the taken name; the last one is large, so that its merge takes several steps.
        for (int k = 0; k < 40 && m.num_commits() < first + 7; ++k)
            ASSERT_NO_FATAL_FAILURE(single());
        const recorded big = long_chain(6000, 1000);
        ASSERT_TRUE(accepted(commit_single(m, big, m.num_commits())));
        ASSERT_TRUE(replay_bytes(oracle, big.type, big.body));

        // Reads during the freeze see every commit; the frozen tables still hold the state of
        // the freeze.
        EXPECT_EQ(tally(m), tally(oracle));
        EXPECT_EQ(view_of(snapshot(f)), view_of(at_freeze));
        f.end();
    }
    std::printf("accepted %d, refused %d, retried %d\n", kinds[0], kinds[1], kinds[2]);
    EXPECT_GT(kinds[0], 60);
    EXPECT_GT(kinds[1], 10);
    EXPECT_GT(kinds[2], 5);

    const tables want = picture_with(oracle, m.num_commits());
    EXPECT_TRUE(picture(m) == want);
    EXPECT_EQ(refcount_errors(m), "");
    EXPECT_EQ(view_of(snapshot(m)), view_of(want));
}

// One thread commits, singly and in groups, while two others take snapshots at once: one holds
// its freeze open until 20 more commits have been counted (in its second freeze, one of them
// large, so that its merge takes steps with commits between them), the other dumps over and
// over (and so waits for the first). Every snapshot is the replay of the accepted commits up to its
// commit number, and the model at the end is the replay of all of them.
TEST(ModelFreeze, TwoSnapshotsAtOnceWhileAnotherThreadCommits)
{
    const unsigned seed = test_seed();
    temp_dir dir;
    gather_model m(dir / "t.repo");
    m.get_archive()->begin_buffered(2);
    gather_model oracle;

    std::mutex mtx;
    std::condition_variable cv;
    std::uint32_t counted = 0;
    bool held_done = false, committer_done = false, want_big = false;
    std::vector<recorded> log; // the accepted commits in id order
    auto commit_all = [&] {
        std::mt19937 rng(seed);
        delta_source src(seed);
        auto keep = [&](const recorded& r, const outcome& o) {
            if (accepted(o) || refused(o)) {
                ASSERT_EQ(replay_bytes(oracle, r.type, r.body), accepted(o));
            }
            if (accepted(o)) {
                ASSERT_EQ(std::get<1>(o), log.size());
                log.push_back(r);
            }
        };
        for (int k = 0;; ++k) {
            bool big;
            {
                std::lock_guard g(mtx);
                if (k >= 400 && held_done)
                    break;
                big = std::exchange(want_big, false);
            }
            if (big) {
                const recorded r = long_chain(6000, 2000);
                ASSERT_NO_FATAL_FAILURE(
                    keep(r, commit_single(m, r, static_cast<std::uint32_t>(log.size()))));
            } else if (rng() % 3 == 0) {
                const int n = 1 + static_cast<int>(rng() % 6);
                for (int j = 0; j < n; ++j) {
                    const recorded r = next_delta(src, oracle);
                    const auto base = static_cast<std::uint32_t>(log.size());
                    ASSERT_NO_FATAL_FAILURE(keep(
                        r, m.group_commit(r.type, make_mem_file(r.body), "grp", history(base))));
                }
                m.end_group();
            } else {
                const recorded r = next_delta(src, oracle);
                ASSERT_NO_FATAL_FAILURE(keep(r, commit_single(m, r, some_base(rng, m))));
            }
            {
                std::lock_guard g(mtx);
                counted = m.num_commits();
            }
            cv.notify_all();
        }
    };
    auto committer = std::thread([&] {
        commit_all();
        m.end_group(); // after a failure in a group
        std::lock_guard g(mtx);
        committer_done = true;
        cv.notify_all();
    });

    std::vector<model_state> states;
    std::mutex states_mtx;
    std::atomic<bool> stop{false};
    std::thread dumper([&] {
        for (int k = 0; k < 200 && !stop.load(); ++k) {
            model_state st = snapshot(m);
            std::lock_guard g(states_mtx);
            states.push_back(std::move(st));
        }
    });
    int overlapping = 0;
    for (int round = 0; round < 3; ++round) {
        std::unique_lock<std::mutex> lk(m.mutex(), std::defer_lock);
        gather_model::table_freeze f(m, lk);
        {
            std::unique_lock g(mtx);
            want_big = round == 1;
            const std::uint32_t from = counted;
            // Bounded: commits that stalled behind the freeze would never come.
            if (cv.wait_for(g, std::chrono::seconds(60),
                            [&] { return counted >= from + 20 || committer_done; }) &&
                !committer_done)
                ++overlapping;
        }
        model_state st = snapshot(f);
        f.end();
        std::lock_guard g(states_mtx);
        states.push_back(std::move(st));
    }
    {
        std::lock_guard g(mtx);
        held_done = true;
    }
    committer.join();
    stop = true;
    dumper.join();
    EXPECT_EQ(overlapping, 3) << "commits did not go on during the freeze";

    std::sort(states.begin(), states.end(), [](const model_state& a, const model_state& b) {
        return a.commit_num < b.commit_num;
    });
    gather_model replayed;
    std::uint32_t done = 0;
    for (const model_state& st : states) {
        ASSERT_LE(st.commit_num, log.size());
        for (; done < st.commit_num; ++done)
            ASSERT_TRUE(replay_bytes(replayed, log[done].type, log[done].body)) << done;
        ASSERT_EQ(view_of(st), view_of(picture_with(replayed, done))) << "at commit " << done;
    }
    std::printf("%zu snapshots, %zu commits\n", states.size(), log.size());
    const tables want = picture_with(oracle, m.num_commits());
    EXPECT_EQ(m.num_commits(), log.size());
    EXPECT_TRUE(picture(m) == want);
    EXPECT_EQ(refcount_errors(m), "");
}
