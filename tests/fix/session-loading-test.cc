// The session's model loading against the real vorn-gather process: the snapshot and the cache
// file (its name, its threshold, its reuse and its replacement when it is bad), the catch-up of
// commits with its publications, and Refresh.
#include "road-fixture.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/model-state.hh"

#include <sstream>

namespace vorn::fix::test {
namespace {

using vorn::test::read_file;

// Project sizes: "hundred" 100 small commits; "mid" 20 commits of about 150 KB (a download
// between 1 and 10 MiB); "big" 101 commits, all but the first of about 175 KB (above 16 MiB).
class Loading : public RoadServer {
protected:
    static void SetUpTestSuite()
    {
        extra_projects = {"hundred", "mid", "big", "fresh"};
        RoadServer::SetUpTestSuite();
        add_commits("hundred", 0, 100, 20);
        add_commits("mid", 0, 20, 150'000);
        add_commits("big", 0, 1, 20);
        add_commits("big", 1, 100, 175'000);
        add_commits("fresh", 0, 1, 20);
    }

    static fs::path cache_of(const std::string& repo)
    {
        return model_cache_path("127.0.0.1", srv->port, repo);
    }

    // A start of the session on the repository until its model is loaded and any cache dump it
    // started has ended.
    static std::unique_ptr<SessionRun> start(const std::string& repo,
                                             const commit_history& hist = {})
    {
        auto r = std::make_unique<SessionRun>(args("ann", "annpw", "127.0.0.1", srv->port, repo));
        r->s->_hist = hist;
        EXPECT_TRUE(r->drive({{[&] {
            return (r->loaded() && !r->s->_dumping.load()) || !r->s->adapter().errors.empty();
        }}}));
        EXPECT_EQ(joined(r->s->adapter().errors), "");
        return r;
    }
};

using vorn::test::encoded;
using vorn::test::read_state;

TEST_F(Loading, CacheKeyIsTheDigestOfItsParts)
{
    EXPECT_EQ(model_cache_key("h", 443, "r"), std::string("model_cache2\x01h\x01"
                                                          "443\x01r"));
    const auto sum = vorn::test::run_tool("sha256sum", {},
                                          {.input = "model_cache2\x01h\x01"
                                                    "443\x01r"});
    ASSERT_EQ(sum.status, 0);
    const std::string digest = sum.out.substr(0, 64);
    EXPECT_EQ(model_cache_path("h", 443, "r"),
              cache_home->path() / "Vorn" / digest.substr(0, 2) / digest);
}

// A downloaded snapshot is kept only when it took more than 16 MiB; the file is its bytes.
TEST_F(Loading, DownloadedSnapshotsAboveSixteenMiBAreKept)
{
    const vorn::test::temp_dir work;
    model_state st;
    st.commit_num = 7;
    st.edges.push_back({{1, 2}, {vorn::test::at(0, 0, 0), vorn::test::at(1, 0, 0)}});
    st.logs.push_back("");
    const std::size_t base = encoded(st).size();
    for (const std::uint64_t size : {std::uint64_t{0x1000000}, std::uint64_t{0x1000001}}) {
        SCOPED_TRACE(size);
        // The length's varint takes three bytes more at this size than for the empty line.
        st.logs[0].assign(size - base - 3, 'a');
        const std::string bytes = encoded(st);
        ASSERT_EQ(bytes.size(), size);
        const fs::path keep = work.path() / std::to_string(size);
        edge_model m;
        std::stringbuf sb(bytes);
        EXPECT_EQ(load_snapshot(m, sb, &keep), 7u);
        if (size > cache_threshold) {
            ASSERT_TRUE(fs::exists(keep));
            EXPECT_TRUE(read_file(keep) == bytes);
            EXPECT_EQ(fs::status(keep).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        } else {
            EXPECT_FALSE(fs::exists(keep));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), {}), size > cache_threshold);
    }
}

// The first start of a large repository writes the cache file from the model; the next start
// reads it (one publication instead of the download's twenty); a bad file is replaced; a
// repository of exactly 100 commits does not look at its cache file.
TEST_F(Loading, CacheFileOfALargeRepository)
{
    const fs::path big = cache_of("big");
    fs::remove(big);
    model_state good;
    {
        auto r = start("big");
        EXPECT_EQ(r->s->_hist._base, 101u);
        EXPECT_EQ(r->s->_model._edges.size(), 101u);
        EXPECT_GE(r->s->adapter().publications, 10);
        ASSERT_TRUE(fs::exists(big));
        good = read_state(big);
        EXPECT_EQ(good.commit_num, 101u);
        EXPECT_EQ(good.edges.size(), 101u);
        EXPECT_LT(r->s->_commit_bytes.load(), cache_threshold);
    }
    {
        auto r = start("big");
        EXPECT_EQ(r->s->adapter().publications, 1);
        EXPECT_EQ(r->s->_hist._base, 101u);
        EXPECT_EQ(r->s->_model._edges.size(), 101u);
    }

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
        std::string repo;
        std::string file;
        std::size_t edges; // of the loaded model
    };
    const std::vector<Row> rows = {
        {"corrupt", "big", std::string(4096, '\xff'), 101},
        {"truncated", "big", whole.substr(0, whole.size() / 2), 101},
        {"more commits than the server has", "big", encoded(foreign), 101},
        {"used when above 100 commits", "big", encoded(marked), 102},
        {"unused at 100 commits", "hundred", encoded(marked), 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = cache_of(row.repo);
        vorn::test::write_file(file, row.file);
        auto r = start(row.repo);
        EXPECT_EQ(r->s->_model._edges.size(), row.edges);
        EXPECT_EQ(r->s->_hist._base, row.repo == "big" ? 101u : 100u);
        if (row.edges == 101) {
            // Deleted and, after the download of more than 16 MiB, written anew.
            ASSERT_TRUE(fs::exists(file));
            EXPECT_EQ(read_state(file), good);
        }
        fs::remove(file);
    }
}

// The catch-up downloads what the history lacks and publishes at every step of its size.
TEST_F(Loading, CatchUpPublishesByTheSizeOfTheDownload)
{
    struct Row {
        const char* name;
        std::string repo;
        commit_history hist;
        int publications;  // -1: not checked
        std::size_t edges; // loaded
    };
    const std::vector<Row> rows = {
        {"under 1 MiB: once", "p", {}, 1, 1},
        {"1 to 10 MiB: at 25, 50, 75 and 100 %", "mid", {}, 4, 20},
        // 10, 11, 13 ... 19: 12 is held already.
        {"held ones are not sent", "mid", {10, {12}}, -1, 9},
        {"nothing lacking: nothing sent", "mid", {20, {}}, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = start(row.repo, row.hist);
        if (row.publications >= 0) {
            EXPECT_EQ(r->s->adapter().publications, row.publications);
        }
        EXPECT_EQ(r->s->_model._edges.size(), row.edges);
        EXPECT_EQ(r->s->_hist._base, row.repo == "p" ? p_commits : 20u);
        EXPECT_TRUE(r->s->_hist._sparse.empty());
    }
}

// Refresh loads what other users committed since the start.
TEST_F(Loading, RefreshLoadsNewCommits)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "fresh"));
    bool refreshed = false;
    ASSERT_TRUE(r.drive({{[&] { return r.loaded(); },
                          [&] {
                              EXPECT_EQ(r.s->_model._edges.size(), 1u);
                              add_commits("fresh", 1, 2, 20);
                              r.s->view_refresh();
                              refreshed = r.s->_prelock_model.load() == -1;
                          }},
                         {[&] { return r.loaded(); }}}));
    EXPECT_TRUE(refreshed);
    EXPECT_EQ(r.s->_hist._base, 3u);
    EXPECT_EQ(r.s->_model._edges.size(), 3u);
    EXPECT_EQ(joined(r.s->adapter().errors), "");
}

} // namespace
} // namespace vorn::fix::test
