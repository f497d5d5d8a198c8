// Read errors while the real vorn-gather process sends a file or stored commits: a file that
// cannot be read is answered "ERR" and its error, never "OK" with part of it, and a series of
// commits that breaks off after its "OK" ends the connection, so the client sees a failure
// instead of a short series. The server goes on serving afterwards.
//
// The damage to a stored commit is made behind the server's back, after it has loaded the
// project: the test opens the project's archive with LMDB itself and removes the second chunk
// record of a commit larger than one chunk.
// ctest-labels: tsan
#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/commit-history.hh"

#include <lmdb.h>

namespace {

using namespace vorn::test;
using T = vorn::delta_type;

std::string chain_body(double x)
{
    return encode(edge({}, {}, {at(x, 0, 0), at(x + 1, 0, 0)}));
}

// One chain of n nodes that zigzags along y: its delta is several chunk records long.
std::string long_chain(unsigned n, double x0)
{
    std::vector<vorn::node_attr> nodes;
    for (unsigned i = 0; i < n; ++i)
        nodes.push_back(at(x0 + (i % 2 ? 1000 : 0), 10.0 + i, 0));
    return encode(edge({}, {}, std::move(nodes)));
}

// Removes, from the archive file, every chunk record at offset 65,519 (the second chunk) of the
// stored file named name. Returns how many went.
int drop_second_chunk(const fs::path& archive, const std::string& name)
{
    MDB_env* env = nullptr;
    EXPECT_EQ(mdb_env_create(&env), 0);
    EXPECT_EQ(mdb_env_set_mapsize(env, 2097152000), 0);
    int rc = mdb_env_open(env, archive.c_str(), MDB_NOSUBDIR, 0640);
    EXPECT_EQ(rc, 0) << mdb_strerror(rc);
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    EXPECT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
    std::string key = name + "\xff\xef\xff\x03";
    MDB_val k{key.size(), key.data()};
    int gone = mdb_del(txn, dbi, &k, nullptr) == 0 ? 1 : 0;
    EXPECT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
    return gone;
}

std::string history_from(std::uint32_t base)
{
    vorn::commit_history h;
    h._base = base;
    std::stringbuf sb;
    EXPECT_TRUE(h.save(sb));
    return sb.str();
}

TEST(GatherTransfer, ReadErrorsAreNeverAnsweredWithPartOfTheData)
{
    data_dir d({{"ann", 2, "annpw"}, {"bob", 2, "bobpw"}}, {{"p", 1, ""}});
    // A catalog and a state file that are directories: every read fails.
    fs::create_directories(d.path / "DATA" / "p.catalog");
    fs::create_directories(d.path / "STATE" / "ann@p.tmp");
    server_proc srv(d.path);
    client c(srv, d.path / "certificate");
    ASSERT_EQ(c.line("LOGIN ann:annpw"), "OK 2:ann gecos");
    std::string sel;
    for (int i = 0; i < 500 && (sel = c.line("SELECT p")) == "NO no repository"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sel.substr(0, 3), "OK ") << sel;

    EXPECT_EQ(c.raw("GET.CATALOG"),
              std::make_pair(std::string("ERR Is a directory"), std::string()));
    EXPECT_EQ(c.raw("GET.STATE"), std::make_pair(std::string("ERR Is a directory"), std::string()));
    // A link in the catalog's place is not followed, not even to a file that fails every read.
    fs::remove(d.path / "DATA" / "p.catalog");
    fs::create_symlink("/proc/self/mem", d.path / "DATA" / "p.catalog");
    EXPECT_EQ(c.raw("GET.CATALOG"), std::make_pair(std::string("NO Not found."), std::string()));

    // Commits 1 and 3 take several chunk records each; commit 3 loses its second one.
    const std::string bodies[] = {chain_body(1e5), long_chain(12000, 0), chain_body(1.1e5),
                                  long_chain(12000, 3000), chain_body(1.2e5)};
    ASSERT_GT(bodies[3].size(), 65519u);
    for (std::uint64_t i = 0; i < std::size(bodies); ++i) {
        auto r = c.call(c.api.commit(c.ce, T::add_edge_, make_mem_file(bodies[i]), i, 0));
        ASSERT_TRUE(r && *r) << error_of(r);
        ASSERT_EQ(r->get().id, i);
    }
    std::vector<std::string> stored;
    for (int i = 0; i < 5; ++i) {
        auto [line, data] = c.raw("GET.COMMIT " + std::to_string(i));
        ASSERT_EQ(line, "OK");
        stored.push_back(data);
    }
    ASSERT_GT(stored[3].size(), 65519u);
    ASSERT_EQ(drop_second_chunk(d.path / "REPO" / "p.repo", "A3"), 1);

    // Known before the answer: "ERR" with the archive's complaint, and the connection goes on.
    auto [line, data] = c.raw("GET.COMMIT 3");
    EXPECT_EQ(line.substr(0, 4), "ERR ") << line;
    EXPECT_EQ(data, "");
    EXPECT_EQ(c.raw("GET.COMMIT 4"), std::make_pair(std::string("OK"), stored[4]));
    // Series that miss the damaged commit are whole.
    struct {
        std::uint32_t base;
        std::uint64_t upto;
    } whole[] = {{0, 3}, {4, 5}};
    for (const auto& k : whole) {
        auto r = c.call(c.api.get_commits(c.ce, make_mem_file(history_from(k.base)), k.upto));
        ASSERT_TRUE(r && *r) << error_of(r);
        std::string want;
        for (std::uint64_t i = k.base; i < k.upto; ++i)
            want += stored[i];
        EXPECT_EQ(read_all(r->get().file), want) << k.base << " to " << k.upto;
    }
    // A series through it has already been answered "OK" when the commit fails to read: the
    // server ends the connection, and the client's call fails rather than yield a short series.
    for (std::uint32_t base : {0u, 3u}) {
        client s(srv, d.path / "certificate");
        ASSERT_EQ(s.line("LOGIN bob:bobpw"), "OK 2:bob gecos");
        ASSERT_EQ(s.line("SELECT p").substr(0, 3), "OK ");
        auto r = s.call(s.api.get_commits(s.ce, make_mem_file(history_from(base)), 5));
        ASSERT_TRUE(r.has_value()) << "no answer from " << base;
        EXPECT_FALSE(*r) << "a series from " << base << " of "
                         << (*r ? read_all(r->get().file).size() : 0) << " bytes";
        auto after = s.call(s.api.get_commit(s.ce, 0));
        EXPECT_TRUE(after && !*after) << "the connection stays open";
    }
    // The server still serves, also on the first connection.
    EXPECT_EQ(c.raw("GET.COMMIT 2"), std::make_pair(std::string("OK"), stored[2]));
    client n(srv, d.path / "certificate");
    ASSERT_EQ(n.line("LOGIN ann:annpw"), "OK 2:ann gecos");
    ASSERT_EQ(n.line("SELECT p").substr(0, 3), "OK ");
    auto r = n.call(n.api.commit(n.ce, T::add_edge_, make_mem_file(chain_body(1.3e5)), 5, 0));
    ASSERT_TRUE(r && *r) << error_of(r);
    EXPECT_EQ(r->get().id, 5u);
    EXPECT_TRUE(srv.running());
}

} // namespace
