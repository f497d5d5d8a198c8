// The proofreading window's model against the real vorn-gather: the start state from the
// server's snapshot or the cache file (its name, its threshold, a stale or bad file), the
// commits after it with their publications, Refresh, the rewriting of the cache after enough
// commit data, and a window closed in the middle of a load.
#include "vorn-test/run-tool.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/model-state.hh"
#include "window-fixture.hh"

#include <QAction>
#include <algorithm>
#include <sstream>

namespace vorn::proofread::test {

namespace {

using vorn::test::read_file;

// "big" 101 commits, all but the first of about 175 KB, in the server's snapshot (above
// 16 MiB); "grow" one commit in the snapshot and 100 of about 175 KB after it; "fresh" one.
// After the snapshots were taken: "small" 3 small commits, "mid" 20 commits of about 150 KB (a
// reply between 1 and 10 MiB).
class Loading : public ServerTest {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"small", "mid", "big", "grow", "fresh"};
        ServerTest::SetUpTestSuite();
        add_commits("big", 0, 1, 20);
        add_commits("big", 1, 100, 175'000);
        add_commits("grow", 0, 1, 20);
        add_commits("fresh", 0, 1, 20);
        restart_server();
        add_commits("grow", 1, 100, 175'000);
        // The snapshot after each one's first commit holds that commit alone.
        add_commits("small", 0, 1, 20);
        add_commits("mid", 0, 1, 150'000);
        wait_for_snapshot("small", 1);
        wait_for_snapshot("mid", 1);
        add_commits("small", 1, 2, 20);
        add_commits("mid", 1, 19, 150'000);
    }
    static fs::path cache_of(const std::string& repo)
    {
        return model_cache_path("127.0.0.1", srv->port, repo);
    }
    // A start of the window on the repository until its model is loaded and any cache dump it
    // started has ended; then check runs in the loop.
    static void start(const std::string& repo, const std::function<void(WindowRun&)>& check)
    {
        WindowRun r(login(3, repo, "pw3"));
        EXPECT_TRUE(r.drive({{[&] {
                                  return (r.started() && r.priv()._prelock_model == 0 &&
                                          !r.priv()._dumping.load()) ||
                                         !r.box_text().empty();
                              },
                              [&] {
                                  EXPECT_EQ(r.box_text(), "");
                                  check(r);
                              }}}));
    }
};

using vorn::test::encoded;
using vorn::test::read_state;

bool equal(edge_model& a, edge_model& b)
{
    edge_model::reader ra(a), rb(b);
    return edge_model::view(a).equal(edge_model::view(b));
}

// The file is named by the digest of "model_cache2", host, port and repository id.
TEST_F(Loading, CacheFileName)
{
    const auto sum = vorn::test::run_tool("sh", {"-c", "printf 'model_cache2\\001h\\001p\\001r' | "
                                                       "sha256sum"});
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(model_cache_key("h", 0, "r").size(), std::string("model_cache2\x01h\x01").size() + 3);
    const auto port = std::to_string(srv->port);
    const auto key = vorn::test::run_tool(
        "sh", {"-c", "printf 'model_cache2\\001127.0.0.1\\001" + port + "\\001big' | sha256sum"});
    const std::string digest = key.out.substr(0, 64);
    EXPECT_EQ(cache_of("big"), cache_home->path() / "Vorn" / digest.substr(0, 2) / digest);
    EXPECT_NE(sum.out.substr(0, 64), digest);
}

// The first start downloads the snapshot and, as it is above 16 MiB, keeps it; the model equals
// a replay of every commit. The next start reads the file; a stale one is used and only the
// missing commits are loaded; a bad one, or one of more commits than the server has, is
// replaced by the download.
TEST_F(Loading, StartStateAndCacheFile)
{
    const fs::path big = cache_of("big");
    fs::remove(big);
    edge_model replayed;
    direct_replay("big", replayed);
    start("big", [&](WindowRun& r) {
        EXPECT_EQ(r.priv()._hist._base, 101u);
        EXPECT_TRUE(equal(r.priv()._model, replayed));
        EXPECT_EQ(r.priv()._cache_bytes.load(), 0u); // nothing after the snapshot
    });
    ASSERT_TRUE(fs::exists(big));
    const model_state good = read_state(big);
    EXPECT_EQ(good.commit_num, 101u);
    EXPECT_GT(fs::file_size(big), cache_threshold);

    // A state of 91 commits: the ten after it come by GET.COMMITS. Each commit added one edge
    // of new, higher ids; the snapshot lists its edges in an order of its own.
    model_state stale = good;
    stale.commit_num = 91;
    std::sort(stale.edges.begin(), stale.edges.end(),
              [](const auto& a, const auto& b) { return a.nodes.front() < b.nodes.front(); });
    stale.edges.resize(91);
    model_state foreign = good, marked = good;
    foreign.commit_num = 500;
    node_id top = 0;
    for (const auto& e : good.edges)
        for (node_id n : e.nodes)
            top = std::max(top, n);
    // An edge the server does not have: it shows that the file was read.
    marked.edges.push_back(
        {{top + 1, top + 2}, {vorn::test::at(5, 5, 5), vorn::test::at(6, 5, 5)}});
    const std::string whole = encoded(good);
    struct Row {
        const char* name;
        std::string file;
        std::size_t edges;       // of the loaded model
        bool rewritten;          // the file holds the good state afterwards
        std::uint64_t max_bytes; // of commit data loaded after the state
    };
    const std::vector<Row> rows = {
        {"read when present", encoded(marked), 102, false, 0},
        {"stale: the missing commits only", encoded(stale), 101, false, 2'500'000},
        {"corrupt", std::string(4096, '\xff'), 101, true, 0},
        {"truncated", whole.substr(0, whole.size() / 2), 101, true, 0},
        {"more commits than the server has", encoded(foreign), 101, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vorn::test::write_file(big, row.file);
        start("big", [&](WindowRun& r) {
            EXPECT_EQ(r.priv()._hist._base, 101u);
            edge_model::reader rd(r.priv()._model);
            EXPECT_EQ(r.priv()._model._edges.size(), row.edges);
            EXPECT_LE(r.priv()._cache_bytes.load(), row.max_bytes);
        });
        if (row.rewritten) {
            EXPECT_EQ(read_state(big), good);
        }
    }
}

// The commits after the start state: publications at 1, 4 and 20 marks by the reply's size;
// more than 16 MiB of them rewrite the cache file with the model.
TEST_F(Loading, CommitsPublicationsAndCacheDump)
{
    struct Row {
        std::string repo;
        unsigned publications;
        std::uint32_t base;
    };
    for (const auto& row : std::vector<Row>{{"small", 1, 3}, {"mid", 4, 20}, {"grow", 20, 101}}) {
        SCOPED_TRACE(row.repo);
        fs::remove(cache_of(row.repo));
        edge_model replayed;
        direct_replay(row.repo, replayed);
        start(row.repo, [&](WindowRun& r) {
            EXPECT_EQ(r.priv()._load_publications, row.publications);
            EXPECT_EQ(r.priv()._hist._base, row.base);
            EXPECT_TRUE(equal(r.priv()._model, replayed));
        });
    }
    // "grow" loaded about 17 MiB of commits after its small snapshot: the dump wrote the file.
    ASSERT_TRUE(fs::exists(cache_of("grow")));
    EXPECT_EQ(read_state(cache_of("grow")).commit_num, 101u);
    EXPECT_FALSE(fs::exists(cache_of("small")));
    // The next start takes the dumped model from the file and loads no commit.
    edge_model dumped;
    {
        edge_model::loader l(dumped);
        auto sb = make_streambuf(cache_of("grow").c_str());
        ASSERT_EQ(l.init(*sb), 101u);
    }
    {
        edge_model::updater u(dumped);
        ASSERT_TRUE(u.apply());
    }
    start("grow", [&](WindowRun& r) {
        EXPECT_TRUE(equal(r.priv()._model, dumped));
        EXPECT_EQ(r.priv()._cache_bytes.load(), 0u);
        EXPECT_EQ(r.priv()._load_publications, 0u);
    });
}

// F5 loads what another client committed since the start.
TEST_F(Loading, RefreshShowsAnotherClientsCommit)
{
    WindowRun r(login(3, "fresh", "pw3"));
    std::uint32_t before = 0;
    ASSERT_TRUE(r.drive({{[&] { return r.started() && r.priv()._prelock_model == 0; },
                          [&] {
                              before = r.priv()._hist._base;
                              add_commits("fresh", before, 1, 20);
                              r.ui().view_refresh->trigger(); // F5
                              EXPECT_EQ(r.priv()._prelock_model, -1);
                          }},
                         {[&] { return r.priv()._prelock_model == 0; }}}));
    EXPECT_EQ(r.priv()._hist._base, before + 1);
    EXPECT_EQ(r.box_text(), "");
}

// Closing the window while the model loads: the window goes at once, the private part only
// after the load's continuation has run.
TEST_F(Loading, WindowClosedDuringALoad)
{
    fs::remove(cache_of("grow"));
    WindowRun r(login(3, "grow", "pw3"));
    std::weak_ptr<Window::PRIV> priv;
    ASSERT_TRUE(r.drive({{[&] { return r.started() && r.priv()._prelock_model == -1; },
                          [&] {
                              priv = r.w->_priv;
                              delete r.w.data();
                              EXPECT_FALSE(priv.expired());
                          }},
                         {[&] { return priv.expired(); }}}));
}

} // namespace

} // namespace vorn::proofread::test
