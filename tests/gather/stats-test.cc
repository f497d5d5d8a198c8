// Commit scores, model tallies and the statistics cache with its ranking and progress lists.
#include "gather/commit-stats.hh"
#include "gather/model.hh"
#include "gather/stats.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/timestamp.hh"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::test;
using T = delta_type;

namespace {

// Checks commit scoring delta by delta, then the node and terminal tallies of a model, then the
// cached rankings and progress built from several models. The helpers here feed all of that:
// line() supplies the node chains, scored() and tallies() wrap the calls under test, and
// fake_clock decides when gather_stats may refresh. The statistics tests first write an archive or
// apply commits, then call refresh(), and hold result_lock() while they read what it produced.
std::vector<node_attr> line(int n, double y = 0)
{
    std::vector<node_attr> v;
    for (int i = 0; i < n; ++i)
        v.push_back(at(i, y, 0));
    return v;
}

// Scores one delta alone in a fresh record, so nothing carries over from one table row to the
// next.
template <delta_type D>
commit_stats scored(const delta<D>& d)
{
    commit_stats r;
    score_commit(r, d);
    return r;
}

struct tally {
    std::int32_t nn, nnr, nt, ntr;
    std::uint64_t c;
    friend bool operator==(const tally&, const tally&) = default;
};

// The caller keeps recs between calls: collect_stats adds the commits it lacks, while the numbers
// in the tally come out as current totals each time.
tally tallies(const gather_model& m, std::vector<commit_stats>& recs)
{
    tally t{};
    m.collect_stats(recs, t.nn, t.nnr, t.nt, t.ntr, t.c);
    return t;
}

} // namespace

// For del_patch_ the expected score is 0.696 for each distinct value beyond the first. [7, 7, 8,
// 8] has two distinct values and gives 0.696, [7, 8, 9, 10] gives 3 * 0.696, and an empty list or
// a single value gives 0 rather than a negative score.
TEST(CommitScores, Table)
{
    using Del = delta<T::del_patch_>;
    struct {
        const char* name;
        commit_stats r;
        double score;
        int pr, rep;
    } rows[] = {
        {"add_edge_ of 4", scored(edge({}, {}, line(4))), 4 * 0.433, 0, 0},
        {"add_prop_", scored(delta<T::add_prop_>{{3, 0}, {}, "error=x"}), 2.82, 0, 1},
        {"chg_prop_", scored(delta<T::chg_prop_>{3, "a=b"}), 0, 0, 0},
        {"add_patch_", scored(delta<T::add_patch_>{{}, {}, {{at(1, 1, 1), 0}}}), 0, 0, 0},
        {"del_patch_ []", scored(Del{{}, {}}), 0, 0, 0},
        {"del_patch_ [7]", scored(Del{{}, {7}}), 0, 0, 0},
        {"del_patch_ [7, 8]", scored(Del{{}, {7, 8}}), 0.696, 0, 0},
        {"del_patch_ [7, 7, 8, 8]", scored(Del{{}, {7, 7, 8, 8}}), 0.696, 0, 0},
        {"del_patch_ [7, 8, 9, 10]", scored(Del{{}, {7, 8, 9, 10}}), 3 * 0.696, 0, 0},
        {"del_patch_ [7, 7, 8]", scored(Del{{}, {7, 7, 8}}), 0.696, 0, 0},
        {"proofread_ of 10", scored(delta<T::proofread_>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}), 1.45,
         10, 0},
        {"reset_proofread_0_", scored(delta<T::reset_proofread_0_>{{1}, {}}), 0, 0, 0},
        {"reset_proofread_", scored(delta<T::reset_proofread_>{{0, 1}, {}}), 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NEAR(r.r.score, r.score, 1e-12);
        EXPECT_EQ(r.r.pr, r.pr);
        EXPECT_EQ(r.r.rep, r.rep);
    }
}

TEST(CommitScores, CollectFromArchive)
{
    temp_dir dir;
    archive_builder b(dir / "p.repo");
    b.add("ann", 1000, edge({}, {}, line(10)))
        .add("bob", 2000, delta<T::add_prop_>{{1, 0}, {}, "error=bad"})
        .add("cid", 3000, delta<T::proofread_>{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}});
    b.close();
    gather_model m(dir / "p.repo");
    std::vector<commit_stats> recs;
    // All ten nodes of the edge are proofread by the third commit, so nnr is 0. The two chain ends
    // are the terminals, and the error property on node 1 does not take it out of ntr.
    EXPECT_EQ(tallies(m, recs), (tally{10, 0, 2, 2, 3}));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[2].info.id, 2u);
    EXPECT_EQ(recs[2].info.who, "cid");
    EXPECT_EQ(recs[2].pr, 10);
    EXPECT_EQ(recs[1].rep, 1);
    // A second call with the filled recs must give the same totals and append no record twice.
    EXPECT_EQ(tallies(m, recs), (tally{10, 0, 2, 2, 3}));
    EXPECT_EQ(recs.size(), 3u) << "nothing new";
}

// Deltas are replayed straight into the model, so recs stays empty and c stays 0 while the node
// tallies move.
TEST(CommitScores, Tallies)
{
    gather_model m;
    std::vector<commit_stats> recs;
    ASSERT_TRUE(replay(m, delta<T::add_patch_>{{}, {}, {{at(1, 1, 1), 0}}}));
    EXPECT_EQ(tallies(m, recs), (tally{1, 1, 1, 1, 0}));
    ASSERT_TRUE(replay(m, delta<T::add_prop_>{{1, 0}, {}, "state=done"}));
    EXPECT_EQ(tallies(m, recs), (tally{1, 1, 1, 0, 0}));
    // A chain 2-3-4 whose middle node is a root: three terminals, one with a state.
    ASSERT_TRUE(replay(m, edge({}, {}, line(3, 5))));
    ASSERT_TRUE(replay(m, delta<T::add_prop_>{{3, 0}, {}, "root"}));
    ASSERT_TRUE(replay(m, delta<T::add_prop_>{{2, 0}, {}, "root"}));
    ASSERT_TRUE(replay(m, delta<T::proofread_>{{2}}));
    // Four nodes with node 2 proofread leave nnr at 3. Terminals are the single node 1, the chain
    // ends 2 and 4, and node 3 because of its root property. Only node 1 has a state, so ntr is 3;
    // the root property on node 2, already an end, does not count it twice.
    EXPECT_EQ(tallies(m, recs), (tally{4, 3, 4, 3, 0}));
}

TEST(CommitScores, CompactListing)
{
    commit_info robot{0, ".........", 0, 10, T::add_edge_};
    std::string out;
    EXPECT_TRUE(print_add_edge_compact(out, edge({}, {}, line(4)), robot));
    EXPECT_EQ(out, "\naddnode: 10\naddlink: 10-11\naddnode: 11\naddlink: 11-12\n"
                   "addnode: 12\naddlink: 12-13\naddnode: 13\n");
    out.clear();
    // With both ends attached to existing nodes 5 and 7, the first and last points of the chain
    // create no nodes. Only the middle one is new and takes number 10, the first free number given
    // in robot.
    EXPECT_TRUE(print_add_edge_compact(out, edge({5, 0}, {7, 0}, line(3)), robot));
    EXPECT_EQ(out, "\naddlink: 5-10\naddnode: 10\naddlink: 10-7\n");
    robot.who = "........";
    out.clear();
    // Only the name differs from the first call, so the name alone decides the refusal, and a
    // refused listing leaves out empty.
    EXPECT_FALSE(print_add_edge_compact(out, edge({}, {}, line(4)), robot));
    EXPECT_EQ(out, "");
}

namespace {

// A clock the test moves by hand.
struct fake_clock {
    std::chrono::system_clock::time_point now;
    // The returned function holds a pointer to this object, so the clock must outlive the
    // gather_stats using it and must not be moved. The tests declare the clock first, which
    // destroys it last.
    gather_stats::clock_fn fn()
    {
        return [this] { return now; };
    }
};

// Gives null for a user who is not ranked. The pointer leads into the ranking itself, so use it
// only while result_lock() is held.
const gather_stats::user_rank* user(const gather_stats& s, const std::string& name)
{
    for (const auto& u : s.ranking())
        if (u.name == name)
            return &u;
    return nullptr;
}

} // namespace

TEST(GatherStats, RanksAndProgress)
{
    time_zone tz("UTC");
    temp_dir dir;
    const std::uint64_t now = local_ms(2026, 12, 26, 12, 0, 0);
    const std::uint64_t today = local_ms(2026, 12, 26, 0, 0, 0);
    const std::uint64_t yesterday = local_ms(2026, 12, 25, 9, 0, 0);
    // One second before the month starts, so dan's work must count for neither the month nor the
    // day.
    const std::uint64_t last_month = local_ms(2026, 11, 30, 23, 59, 59);
    {
        archive_builder b(dir / "a.repo");
        // Commit times grow with the ids: the month's walk stops at the first older commit.
        b.add("dan", last_month, edge({}, {}, line(10, 3)))
            .add("dan", last_month, delta<T::add_prop_>{{1, 0}, {}, "x=1"})
            .add("ann", yesterday, edge({}, {}, line(10)))
            .add("ann", yesterday, edge({}, {}, line(10, 1)))
            .add("bob", yesterday, edge({}, {}, line(10, 2)))
            .add("eve", today - 1, delta<T::chg_prop_>{1, "x=2"});
        b.close();
    }
    {
        archive_builder b(dir / "b.repo");
        b.add("bob", today, edge({}, {}, line(10)))
            .add("cid", now, edge({}, {}, line(10, 1)))
            .add("eve", today - 1, delta<T::add_patch_>{{}, {}, {{at(1, 1, 1), 0}}});
        b.close();
    }
    gather_stats::project_list projects{
        {"a", std::make_shared<gather_model>(dir / "a.repo")},
        {"b", std::make_shared<gather_model>(dir / "b.repo")},
        {"c", std::make_shared<gather_model>(dir / "c.repo")},
    };
    fake_clock clock{from_timestamp(now)};
    gather_stats stats(clock.fn());
    const auto stamp = stats.refresh(projects);
    EXPECT_EQ(stamp, from_timestamp(now));
    std::lock_guard lock(stats.result_lock());
    std::vector<std::string> order;
    for (const auto& u : stats.ranking())
        order.push_back(u.name);
    // Today's score leads and the month's score comes after it: cid with 4.33 today stands before
    // ann, who has 8.66 for the month but nothing today.
    EXPECT_EQ(order, (std::vector<std::string>{"bob", "cid", "ann", "eve"}));
    ASSERT_TRUE(user(stats, "ann") && user(stats, "bob") && user(stats, "cid"));
    EXPECT_EQ(user(stats, "ann")->rm, 1);
    EXPECT_EQ(user(stats, "bob")->rm, 1);
    // Equal scores share a rank and the next rank skips: ann and bob both have 8.66 for the month
    // and are 1, so cid is 3. A day rank of 0 means no score today.
    EXPECT_EQ(user(stats, "cid")->rm, 3);
    EXPECT_EQ(user(stats, "eve")->rm, 4);
    EXPECT_EQ(user(stats, "ann")->rd, 0);
    EXPECT_EQ(user(stats, "bob")->rd, 1);
    EXPECT_EQ(user(stats, "cid")->rd, 1);
    EXPECT_EQ(user(stats, "eve")->rd, 0);
    EXPECT_EQ(user(stats, "dan"), nullptr);
    EXPECT_NEAR(user(stats, "bob")->sm, 8.66, 1e-9);
    EXPECT_NEAR(user(stats, "bob")->sd, 4.33, 1e-9);

    // The work of some projects alone: their users only, with their scores there and ranked
    // among themselves; all projects give the published ranking.
    using row = std::tuple<std::string, double, std::int32_t, std::int32_t>;
    auto rows = [](const std::vector<gather_stats::user_rank>& list) {
        std::vector<row> out;
        for (const auto& u : list)
            out.emplace_back(u.name, u.sm, u.rd, u.rm);
        return out;
    };
    // The rows below are compared exactly, without a tolerance, so the expected score is taken
    // from a computed result instead of the literal 4.33.
    const double edge10 = user(stats, "bob")->sd; // one edge of ten nodes
    EXPECT_EQ(rows(stats.ranking_of([](const std::string& p) { return p == "b"; })),
              (std::vector<row>{{"bob", edge10, 1, 1}, {"cid", edge10, 1, 1}, {"eve", 0, 0, 3}}));
    EXPECT_EQ(rows(stats.ranking_of([](const std::string&) { return true; })),
              rows(stats.ranking()));
    EXPECT_TRUE(stats.ranking_of([](const std::string&) { return false; }).empty());

    ASSERT_EQ(stats.progress().size(), 3u);
    const auto& p = stats.progress();
    // Project b comes first with two commits today, although a has more commits in total and in
    // the month. Bob's commit at exactly midnight counts as today's.
    EXPECT_EQ(p[0].name, "b");
    EXPECT_EQ(std::make_tuple(p[0].c, p[0].cd, p[0].cm), std::make_tuple(3u, 2u, 3u));
    EXPECT_EQ(p[1].name, "a");
    // Of the six commits, dan's two fall before the month, which leaves 4. His nodes still count
    // in nn: four edges of ten nodes make 40.
    EXPECT_EQ(std::make_tuple(p[1].c, p[1].cd, p[1].cm), std::make_tuple(6u, 0u, 4u));
    EXPECT_EQ(p[1].nn, 40);
    EXPECT_EQ(p[2].name, "c");
    EXPECT_EQ(std::make_tuple(p[2].c, p[2].cd, p[2].cm, p[2].nn), std::make_tuple(0u, 0u, 0u, 0));
}

TEST(GatherStats, RefreshOncePerMinute)
{
    time_zone tz("UTC");
    temp_dir dir;
    const std::uint64_t now = local_ms(2026, 12, 26, 12, 0, 0);
    auto model = std::make_shared<gather_model>(dir / "a.repo");
    gather_stats::project_list projects{{"a", model}};
    fake_clock clock{from_timestamp(now)};
    gather_stats stats(clock.fn());
    EXPECT_EQ(stats.refresh(projects), from_timestamp(now));

    // A new commit within the minute is not seen; after it, it is.
    {
        gather_model::pending_commit pc(*model, 1025, make_mem_file(encode(edge({}, {}, line(3)))));
        ASSERT_TRUE(model->prepare(pc).first);
        commit_history h;
        ASSERT_NE(std::get<0>(model->apply(pc, "ann", h)), 0u);
    }
    // Exactly 60 seconds later the old result still stands and its old stamp is returned; one more
    // second is needed before refresh() collects again.
    clock.now += std::chrono::seconds(60);
    EXPECT_EQ(stats.refresh(projects), from_timestamp(now));
    {
        std::lock_guard lock(stats.result_lock());
        EXPECT_EQ(stats.progress().at(0).c, 0u);
    }
    clock.now += std::chrono::seconds(1);
    EXPECT_EQ(stats.refresh(projects), clock.now);
    std::lock_guard lock(stats.result_lock());
    EXPECT_EQ(stats.progress().at(0).c, 1u);
    EXPECT_EQ(stats.progress().at(0).nn, 3);
}

// Month and day start follow the calendar where daylight saving changes in between.
TEST(GatherStats, DaylightSavingBounds)
{
    time_zone tz("America/New_York");
    temp_dir dir;
    // 1 November 2026, 00:30 EDT; the clock says 5 November, 12:00 EST.
    const std::uint64_t month_start = local_ms(2026, 11, 1, 0, 0, 0);
    {
        archive_builder b(dir / "a.repo");
        b.add("ann", month_start - 1, edge({}, {}, line(2)))
            .add("bob", month_start, edge({}, {}, line(2, 1)))
            .add("cid", local_ms(2026, 11, 5, 0, 0, 0), edge({}, {}, line(2, 2)));
        b.close();
    }
    gather_stats::project_list projects{{"a", std::make_shared<gather_model>(dir / "a.repo")}};
    fake_clock clock{from_timestamp(local_ms(2026, 11, 5, 12, 0, 0))};
    gather_stats stats(clock.fn());
    stats.refresh(projects);
    std::lock_guard lock(stats.result_lock());
    // Ann's commit is one millisecond before the month and is left out. Bob's and cid's lie
    // exactly on the month's and the day's start, and both bounds are inclusive.
    EXPECT_EQ(user(stats, "ann"), nullptr);
    ASSERT_NE(user(stats, "bob"), nullptr);
    EXPECT_EQ(user(stats, "bob")->sd, 0);
    ASSERT_NE(user(stats, "cid"), nullptr);
    EXPECT_GT(user(stats, "cid")->sd, 0);
    EXPECT_EQ(stats.progress().at(0).cm, 2u);
    EXPECT_EQ(stats.progress().at(0).cd, 1u);
}

// An unreadable commit fails every refresh until it can be read; the records before it stay.
TEST(GatherStats, FailingCommit)
{
    temp_dir dir;
    auto model = std::make_shared<gather_model>(dir / "a.repo");
    {
        gather_model::pending_commit pc(*model, 1025, make_mem_file(encode(edge({}, {}, line(3)))));
        ASSERT_TRUE(model->prepare(pc).first);
        commit_history h;
        model->apply(pc, "ann", h);
    }
    {
        // The next commit's delta bytes are unreadable; the model still counts it.
        gather_model::pending_commit pc(*model, 1030,
                                        make_mem_file(encode(delta<T::proofread_>{{1}})));
        ASSERT_TRUE(model->prepare(pc).first);
        // The body is swapped only after prepare() has accepted a readable delta; apply() then
        // takes the commit with bytes that cannot be decoded.
        pc._body = make_mem_file(std::string("\xff\xff\xff\xff\xff", 5));
        commit_history h;
        h._base = 1;
        model->apply(pc, "bob", h);
    }
    gather_stats::project_list projects{{"a", model}};
    fake_clock clock{std::chrono::system_clock::now()};
    gather_stats stats(clock.fn());
    EXPECT_THROW(stats.refresh(projects), std::runtime_error);
    // One second is well within the minute in which a successful refresh would be reused. Throwing
    // again shows that a failed refresh is not taken for a fresh result.
    clock.now += std::chrono::seconds(1);
    EXPECT_THROW(stats.refresh(projects), std::runtime_error) << "the stamp did not move";
}
