// ctest-labels: tsan
// Commits from several threads to one model while snapshots and statistics read it.
#include "gather/model.hh"
#include "gather/stats.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace vorn;
using namespace vorn::test;

// Four writers commit while two readers look on; then the stored file is loaded into a second
// model that must match the live one, so a lost record is caught as well as a race.
TEST(ModelThreads, CommitsSnapshotsAndStats)
{
    const unsigned seed = vorn::test::test_seed();
    temp_dir dir;
    auto m = std::make_shared<gather_model>(dir / "t.repo");
    m->get_archive()->begin_buffered(2);
    constexpr int writers = 4, per_writer = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> retries{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(seed + static_cast<unsigned>(w));
            commit_history h;
            // Only an accepted commit advances i; a refused one is tried again with the same i but
            // a newly drawn x.
            for (int i = 0; i < per_writer;) {
                // Each writer works in its own strip; sometimes it crosses into its neighbour's.
                const double x = rng() % 8 == 0 ? (w + 1) * 100.0 : w * 100.0 + rng() % 50;
                // Writer 1 draws x from 100 to 149, or exactly 200, where writer 2's strip begins;
                // such crossings put two writers in one place.
                auto d = edge({}, {}, {at(x, i, 0), at(x + 1, i, 0)});
                gather_model::pending_commit pc(*m, 1025, make_mem_file(encode(d)));
                ASSERT_TRUE(m->prepare(pc).first);
                auto [nid0, id, overlap] = m->apply(pc, "w" + std::to_string(w), h);
                if (nid0 == 0) {
                    ++retries;
                    h._base = static_cast<std::uint32_t>(overlap); // loaded up to the answer
                    continue;
                }
                // With _base at 5, id 5 moves it to 6, while id 8 goes into _sparse and _base
                // stays, since other commits lie between.
                if (id == h._base)
                    h._base = static_cast<std::uint32_t>(id + 1);
                else
                    h._sparse.push_front(static_cast<std::uint32_t>(id));
                ++i;
            }
        });
    }
    // Two readers share one statistics cache whose clock moves a minute on at every look, so
    // that each refresh updates and rebuilds.
    std::atomic<std::int64_t> minutes{0};
    gather_stats stats(
        [&] { return std::chrono::system_clock::time_point{} + std::chrono::minutes(++minutes); });
    const gather_stats::project_list projects{{"t", m}};
    auto read = [&] {
        while (!stop.load()) {
            stats.refresh(projects);
            {
                std::lock_guard lock(stats.result_lock());
                EXPECT_LE(stats.progress().size(), 1u);
            }
            std::unique_lock<std::mutex> lk(m->mutex(), std::defer_lock);
            mem_file snap = m->dump(lk);
            EXPECT_GT(snap.size(), 0u);
            std::vector<commit_stats> recs;
            std::int32_t nn, nnr, nt, ntr;
            std::uint64_t c;
            m->collect_stats(recs, nn, nnr, nt, ntr, c);
            // Each commit adds one edge with two nodes, so an odd total would mean that the count
            // was taken in the middle of a commit.
            EXPECT_EQ(nn % 2, 0);
            EXPECT_LE(recs.size(), c);
        }
    };
    std::thread reader1(read), reader2(read);
    for (auto& t : threads)
        t.join();
    // The readers loop until stop is set, so it has to come before their joins; set after the
    // writers' joins, it keeps them reading while commits go on.
    stop = true;
    reader1.join();
    reader2.join();
    // The load below reads the file, so buffering has to have ended first.
    ASSERT_TRUE(m->get_archive()->end_buffered());
    std::printf("%d retries\n", retries.load());
    EXPECT_EQ(m->num_commits(), static_cast<std::uint32_t>(writers * per_writer));
    EXPECT_EQ(refcount_errors(*m), "");
    gather_model loaded(dir / "t.repo");
    EXPECT_TRUE(picture(loaded) == picture(*m));
}
