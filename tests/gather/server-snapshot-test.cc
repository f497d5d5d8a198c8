// The model-state snapshot against the real vorn-gather process: one after the commit with id 0
// and one after the commit with id 5,000, none in between, also when several clients' commits
// interleave across the multiple; what the snapshot holds equals a replay of the commits it
// counts, and a restarted server serves the same model.
// ctest-labels: tsan
#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/commit-history.hh"
#include "vorn/commit-info.hh"
#include "vorn/model-state.hh"

#include <atomic>

namespace {

using namespace vorn::test;
using T = vorn::delta_type;

const std::vector<account> accounts = {{"ann0", 2, "pw0"},
                                       {"ann1", 2, "pw1"},
                                       {"ann2", 2, "pw2"},
                                       {"ann3", 2, "pw3"},
                                       {"ann4", 2, "pw4"}};

// A short chain at grid place k: places are far enough apart that no two commits touch.
std::string chain_at(unsigned k)
{
    double x = 1000.0 * (k % 100), y = 1000.0 * (k / 100);
    return encode(edge({}, {}, {at(x, y, 0), at(x + 1, y, 0)}));
}

void login_select(client& c, const std::string& user, const std::string& pw)
{
    ASSERT_EQ(c.line("LOGIN " + user + ":" + pw), "OK 2:" + user + " gecos");
    std::string r;
    for (int i = 0; i < 500; ++i) {
        r = c.line("SELECT snap");
        if (r != "NO no repository") // the project loads in the background after start-up
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(r.substr(0, 3), "OK ") << r;
}

vorn::model_state state_of(const std::string& bytes)
{
    vorn::model_state st;
    std::stringbuf sb(bytes);
    EXPECT_TRUE(st.load(sb));
    return st;
}

// The snapshot the server serves, once its commit count satisfies ok (snapshots are made on
// the server's pool after the reply, so they may take a moment).
vorn::model_state served_state(client& c, const std::function<bool(std::uint32_t)>& ok)
{
    vorn::model_state st;
    for (int i = 0; i < 1000; ++i) {
        auto m = c.call(c.api.get_model(c.ce));
        if (m && *m && m->get().file) {
            st = state_of(read_all(m->get().file));
            if (ok(st.commit_num))
                return st;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no snapshot as expected; last count " << st.commit_num;
    return st;
}

// The model of the first n commits of a stored series (headers and deltas back to back), as a
// snapshot with that commit count.
vorn::model_state replay_state(const std::string& series, std::uint32_t n)
{
    vorn::gather_model m;
    std::stringbuf sb(series);
    for (std::uint32_t i = 0; i < n; ++i) {
        vorn::commit_info info;
        if (!info.load(sb)) {
            ADD_FAILURE() << "series ends after " << i << " commits";
            break;
        }
        m.load_commit(info, sb);
        m.apply_modifications();
    }
    std::unique_lock<std::mutex> lck(m.mutex(), std::defer_lock);
    vorn::model_state st = state_of(read_all(m.dump(lck)));
    st.commit_num = n; // a model without an archive counts no commits
    return st;
}

std::string all_commits(client& c, std::uint64_t upto)
{
    vorn::commit_history h;
    std::stringbuf hb;
    EXPECT_TRUE(h.save(hb));
    auto r = c.call(c.api.get_commits(c.ce, make_mem_file(hb.str()), upto));
    EXPECT_TRUE(r && *r) << error_of(r);
    return r && *r ? read_all(r->get().file) : std::string();
}

TEST(GatherSnapshot, AfterCommitZeroAndEveryFiveThousandth)
{
    data_dir d(accounts, {{"snap", 1, ""}});
    auto srv = std::make_unique<server_proc>(d.path);
    auto owner = std::make_unique<client>(*srv, d.path / "certificate");
    client& c = *owner;
    login_select(c, "ann0", "pw0");
    // Before any commit: the snapshot of the loaded, empty project.
    EXPECT_EQ(served_state(c, [](std::uint32_t) { return true; }).commit_num, 0u);

    auto r0 = c.call(c.api.commit(c.ce, T::add_edge_, make_mem_file(chain_at(0)), 0, 0));
    ASSERT_TRUE(r0 && *r0) << error_of(r0);
    ASSERT_EQ(r0->get().id, 0u);
    EXPECT_EQ(served_state(c, [](std::uint32_t n) { return n > 0; }).commit_num, 1u);

    // Several clients commit at once; each holds only its own commits and moves its base on when
    // the server asks it to.
    const int clients = 4;
    std::atomic<unsigned> place{1};
    std::atomic<std::uint64_t> top{0};
    auto run_to = [&](std::uint64_t target) {
        std::vector<std::thread> workers;
        std::atomic<int> failures{0};
        for (int p = 0; p < clients; ++p)
            workers.emplace_back([&, p] {
                client w(*srv, d.path / "certificate");
                login_select(w, "ann" + std::to_string(p + 1), "pw" + std::to_string(p + 1));
                std::uint64_t base = 0;
                while (top.load() < target) {
                    auto r = w.call(w.api.commit(w.ce, T::add_edge_,
                                                 make_mem_file(chain_at(place++)), base, 0));
                    if (!r || !*r) {
                        ++failures;
                        ADD_FAILURE() << "commit: " << error_of(r);
                        return;
                    }
                    if (r->get().nid0 == 0) {
                        base = r->get().upto; // RETRY: the base is too old to check against
                        continue;
                    }
                    std::uint64_t id = r->get().id, seen = top.load();
                    while (id > seen && !top.compare_exchange_weak(seen, id)) {
                    }
                }
            });
        for (auto& t : workers)
            t.join();
        return failures.load() == 0;
    };

    ASSERT_TRUE(run_to(2500));
    // No snapshot between the multiples.
    EXPECT_EQ(served_state(c, [](std::uint32_t) { return true; }).commit_num, 1u);
    ASSERT_TRUE(run_to(5000));
    auto sel = c.call(c.api.select(c.ce, "snap"));
    ASSERT_TRUE(sel && *sel);
    std::uint64_t total = sel->get().num_commits;
    ASSERT_GT(total, 5000u);
    vorn::model_state snap = served_state(c, [](std::uint32_t n) { return n > 1; });
    EXPECT_GE(snap.commit_num, 5001u) << "the snapshot after commit 5000";
    EXPECT_LE(snap.commit_num, total);
    std::string series = all_commits(c, total);
    EXPECT_TRUE(snap == replay_state(series, snap.commit_num));

    // A restarted server replays the archive and serves the model of every commit.
    owner.reset();
    srv->signal(SIGINT);
    EXPECT_EQ(srv->wait(), 0);
    srv = std::make_unique<server_proc>(d.path);
    client again(*srv, d.path / "certificate");
    login_select(again, "ann0", "pw0");
    vorn::model_state loaded = served_state(again, [](std::uint32_t) { return true; });
    EXPECT_EQ(loaded.commit_num, total);
    EXPECT_EQ(loaded.edges.size(), total);
    EXPECT_TRUE(loaded == replay_state(series, static_cast<std::uint32_t>(total)));
}

} // namespace
