// vorn-export against the real vorn-gather process: commits made through the client calls, then
// the exporter's single file (plain and gzip), split directory and raw archive, the password
// prompt on a pseudo-terminal, and the server certificate check.
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/archive.hh"
#include "vorn/model-state.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace vorn::test;
using vorn::delta;
using vorn::link_id;
using vorn::node_id;
using T = vorn::delta_type;

const std::string bin = VORN_EXPORT_BIN;
const std::string tests_dir = VORN_TEST_SOURCE_DIR "/tests/export";

// What the independent SWC checker says of the file (its verdict, or its complaint).
std::string check_swc(const fs::path& p)
{
    auto r = run_tool("python3", {tests_dir + "/check-swc.py", p});
    return r.out + r.err;
}

// Node lines and extension lines as the core reader sees them; "bad" on a malformed line.
std::vector<std::string> core_read(const std::string& text)
{
    std::istringstream in(text);
    vorn::swc_input r(in);
    std::vector<std::string> lines;
    while (r.read()) {
        if (r._tag == vorn::swc_input::tag_node)
            lines.push_back("node " + std::to_string(r._node.id) + " " +
                            std::to_string(r._node.par_id) +
                            (r._misc & vorn::misc_attr::proofread_bit ? " proofread" : ""));
        else if (r._tag == vorn::swc_input::tag_annot)
            lines.push_back("annot " + std::to_string(r._node.id) + " " + std::string(r.key()) +
                            "=" + std::string(r.value()));
        else if (r._tag == vorn::swc_input::tag_loop)
            lines.push_back("loop " + std::to_string(r._node.id) + " " +
                            std::to_string(r._node.par_id));
    }
    if (r._buf_st != vorn::swc_input::_buf_eof)
        lines.push_back("bad");
    return lines;
}

std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The key/value lines of mdb_dump's data section.
std::string dump_data(const fs::path& p)
{
    std::string d = run_tool("mdb_dump", {"-n", p}).out;
    auto h = d.find("HEADER=END\n");
    return h == std::string::npos ? "no dump: " + d : d.substr(h + 11);
}

// The connection layer writes a line "alpn: N" to standard error on every handshake; it is not
// the exporter's and is left out of the comparisons.
std::string without_alpn(std::string err)
{
    return std::regex_replace(err, std::regex("(^|\n)alpn: [0-9]+\n"), "$1");
}

run_result run_export(const std::vector<std::string>& args, const fs::path& dir,
                      const std::vector<std::string>& env = {})
{
    auto r = run_tool(bin, args, {.dir = dir, .env = env});
    r.err = without_alpn(r.err);
    return r;
}

// A random history of valid deltas over the graph of an oracle model that every delta is
// replayed into first: chains attached to existing nodes (and closing cycles), names and other
// properties, their changes, patches, deletions, proofreading and its reset.
class history_source {
public:
    explicit history_source(unsigned seed) : _rng(seed) {}

    // Calls f with the encoded delta and its type until one is valid in the oracle; that one is
    // then applied to the oracle too.
    void next(vorn::gather_model& oracle, const std::function<void(T, const std::string&)>& f)
    {
        for (;;) {
            auto [type, bytes] = draw(oracle);
            if (replay_bytes(oracle, static_cast<std::uint16_t>(type), bytes)) {
                f(type, bytes);
                return;
            }
        }
    }

private:
    std::pair<T, std::string> draw(const vorn::gather_model& m)
    {
        std::vector<node_id> ids;
        for (const auto& [id, rec] : m.nodes())
            ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        // Only a chain of new nodes until there are nodes to refer to.
        auto any = [&]() -> node_id { return ids[_rng() % ids.size()]; };
        auto pos = [&] {
            return at(_rng() % 2000 / 8.0, _rng() % 2000 / 8.0, _rng() % 100,
                      3 + 32 * (_rng() % 64));
        };
        switch (ids.empty() ? 0 : _rng() % 10) {
        case 0:
        case 1:
        case 2: {
            std::vector<vorn::node_attr> nodes(2 + _rng() % 6);
            for (auto& n : nodes)
                n = pos();
            // Attachments name nodes that exist before the delta, and never the same node at
            // both ends: the server accepts both, but the client's model refuses them (a
            // difference of the two models that is not the exporter's); left out here.
            link_id l{}, r{};
            if (!ids.empty() && _rng() % 3 != 0) {
                l = {any(), 0};
                nodes.front() = {};
            }
            if (!ids.empty() && _rng() % 4 == 0 && (r = {any(), 0}) != l)
                nodes.back() = {};
            else
                r = {};
            return {T::add_edge_, encode(edge(l, r, nodes))};
        }
        case 3: {
            std::string key = _rng() % 2   ? "root"
                              : _rng() % 2 ? "raise"
                                           : "k" + std::to_string(_rng() % 3);
            std::string text = key + "=n" + std::to_string(_rng() % 1000);
            if (_rng() % 4 != 0)
                return {T::add_prop_, encode(delta<T::add_prop_>{{any(), 0}, {}, text})};
            return {T::add_prop_, encode(delta<T::add_prop_>{{}, pos(), text})};
        }
        case 4: {
            if (m.props().empty())
                return {T::proofread_, encode(delta<T::proofread_>{{any()}})};
            auto it = m.props().begin();
            std::advance(it, _rng() % m.props().size());
            return {T::chg_prop_,
                    encode(delta<T::chg_prop_>{it->first.node,
                                               it->first.key + "=c" + std::to_string(_rng() % 9)})};
        }
        case 5: {
            delta<T::add_patch_> d;
            const std::uint32_t n = 1 + _rng() % 5;
            for (std::uint32_t j = 1; j <= n; ++j)
                d.nodes.push_back({pos(), j > 1 ? static_cast<std::uint32_t>(_rng() % j) : 0});
            if (_rng() % 2) {
                d.links.push_back({1, {any(), 0}});
                d.nodes[0].attr = {};
            }
            if (_rng() % 2)
                d.props.push_back({static_cast<node_id>(1 + _rng() % n), "p=1"});
            return {T::add_patch_, encode(d)};
        }
        case 6: {
            delta<T::del_patch_> d;
            node_id a = any();
            d.nodes.push_back(a);
            for (const auto& l : m.links()) {
                if (l.first == a || l.second == a) {
                    d.nodes.push_back(l.first == a ? l.second : l.first);
                    break;
                }
            }
            if (_rng() % 2)
                d.nodes.resize(1);
            return {T::del_patch_, encode(d)};
        }
        case 7:
        case 8: {
            std::set<node_id> pick;
            for (int k = 0; k < 6; ++k)
                pick.insert(any());
            return {T::proofread_, encode(delta<T::proofread_>{{pick.begin(), pick.end()}})};
        }
        default: {
            std::vector<node_id> marked;
            for (node_id id : ids)
                if (m.nodes().at(id).attr.misc.proofread() && _rng() % 3 == 0)
                    marked.push_back(id);
            return {T::reset_proofread_,
                    encode(delta<T::reset_proofread_>{vorn::group_node_list(marked), {}})};
        }
        }
    }

    std::mt19937 _rng;
};

// Commits of the snapshot repository: those in the archive the server loads (and snapshots on
// loading), and those made through the protocol afterwards.
constexpr std::uint32_t snap_archived = 300;
constexpr std::uint32_t snap_total = 340;

class ExportE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::uint32_t seed = vorn::test::test_seed();
        std::mt19937 rng(seed);
        dir = new data_dir(
            {{"admin", 1, "adminpw"}, {"ann", 2, "annpw"}, {"locked", 10, "lockpw"}},
            {{"p", 1, ""}, {"empty", 1, ""}, {"long", 1, ""}, {"snap", 1, ""}, {"cycle", 1, ""}});
        // The snapshot repository's archive, stored through the server's own commit path.
        vorn::gather_model oracle;
        history_source history(seed);
        {
            vorn::gather_model m((dir->path / "REPO" / "snap.repo").string());
            m.get_archive()->begin_buffered(2);
            while (m.num_commits() < snap_archived)
                history.next(oracle, [&](T type, const std::string& bytes) {
                    vorn::gather_model::pending_commit pc(m, static_cast<std::uint16_t>(type),
                                                          make_mem_file(bytes));
                    ASSERT_TRUE(m.prepare(pc).first);
                    vorn::commit_history h;
                    h._base = m.num_commits();
                    m.apply(pc, "ann", h);
                });
            ASSERT_TRUE(m.get_archive()->end_buffered());
        }
        srv = new server_proc(dir->path);
        client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c.line("SELECT p").substr(0, 3), "OK ");
        std::uint64_t next = 0;
        client* cur = &c;
        auto commit = [&](T type, const std::string& body) {
            auto r = cur->call(cur->api.commit(cur->ce, type, make_mem_file(body), next, 0));
            if (!r || !*r) {
                ADD_FAILURE() << "commit " << next << ": " << error_of(r);
                return node_id{0};
            }
            EXPECT_EQ(r->get().id, next) << r->get().nid0;
            ++next;
            return r->get().nid0;
        };
        // Neuron "alpha": the chain a1-a2-a3, extended by a4-a5 from a3, a2 proofread.
        node_id a =
            commit(T::add_edge_, encode(edge({}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0)})));
        commit(T::add_edge_,
               encode(edge({a + 2, 0}, {}, {vorn::node_attr{}, at(3, 0, 0), at(4, 1, 0)})));
        commit(T::add_prop_, encode(delta<T::add_prop_>{{a, 0}, {}, "root=alpha"}));
        commit(T::proofread_, encode(delta<T::proofread_>{{a + 1}}));
        // An unnamed fragment, and one of more than a chunk of archive data.
        commit(T::add_edge_, encode(edge({}, {}, {at(500, 0, 0), at(501, 0, 0)})));
        std::vector<vorn::node_attr> big;
        for (int i = 0; i < 9000; ++i)
            big.push_back(at(10000 + i + (rng() % 1000) / 1000.0, 5000.0 + rng() % 100000 / 10.0,
                             rng() % 100000 / 10.0, 1 + 32 * (rng() % 64)));
        std::string big_body = encode(edge({}, {}, big));
        EXPECT_GT(big_body.size(), 65519u);
        commit(T::add_edge_, big_body);
        // A second neuron whose name needs escaping.
        node_id b = commit(T::add_edge_, encode(edge({}, {}, {at(-50, 0, 0), at(-51, 0, 0)})));
        commit(T::add_prop_, encode(delta<T::add_prop_>{{b, 0}, {}, "root=a/b:c"}));
        commits = next;

        // A repository whose only neuron has a name far too long for a file name.
        // (A session's commit history spans its selections: a new session for the new project.)
        client c2(*srv, dir->path / "certificate");
        ASSERT_EQ(c2.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c2.line("SELECT long").substr(0, 3), "OK ");
        cur = &c2;
        next = 0;
        node_id l = commit(T::add_edge_, encode(edge({}, {}, {at(0, 0, 0), at(1, 0, 0)})));
        commit(T::add_prop_,
               encode(delta<T::add_prop_>{{l, 0}, {}, "root=" + std::string(400, 'n')}));

        // The snapshot repository: once the server has its snapshot of the archived commits,
        // more commits that build on them.
        client c3(*srv, dir->path / "certificate");
        ASSERT_EQ(c3.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c3.line("SELECT snap").substr(0, 3), "OK ");
        snap_state = 0;
        for (int tries = 0; tries < 500 && snap_state == 0; ++tries) {
            auto m = c3.call(c3.api.get_model(c3.ce));
            if (m && *m && m->get().file.size() > 0) {
                std::stringbuf sb(read_all(m->get().file));
                vorn::model_state st;
                ASSERT_TRUE(st.load(sb));
                snap_state = st.commit_num;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_EQ(snap_state, snap_archived);
        cur = &c3;
        next = snap_archived;
        while (next < snap_total)
            history.next(oracle, [&](T type, const std::string& bytes) { commit(type, bytes); });
        snap_nodes = oracle.nodes().size();

        // Chains that leave an existing node and come back to it: cycles through one node.
        client c4(*srv, dir->path / "certificate");
        ASSERT_EQ(c4.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c4.line("SELECT cycle").substr(0, 3), "OK ");
        cur = &c4;
        next = 0;
        const vorn::node_attr z{};
        node_id y = commit(T::add_edge_, encode(edge({}, {}, {at(0, 0, 0), at(1, 0, 0)})));
        commit(T::add_edge_, encode(edge({y, 0}, {y, 0}, {z, at(0, 1, 0), at(1, 1, 0), z})));
        commit(T::add_edge_,
               encode(edge({y + 1, 0}, {y + 1, 0}, {z, at(2, 0, 0), at(2, 1, 0), at(2, 2, 0), z})));
        commit(T::add_prop_, encode(delta<T::add_prop_>{{y, 0}, {}, "root=ring"}));
    }
    static void TearDownTestSuite()
    {
        delete srv;
        delete dir;
    }

    // A configuration file with the server's certificate and, when given, a password.
    fs::path config(const std::string& password, bool with_cert = true)
    {
        std::string text = "[client]\n";
        if (with_cert)
            text += "certificate=" + (dir->path / "certificate").string() + "\n";
        if (!password.empty())
            text += "password=" + password + "\n";
        auto p = work.write("c" + std::to_string(++configs) + ".cfg", text);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }
    std::string repo(const std::string& user, const std::string& project,
                     const std::string& host = "127.0.0.1")
    {
        return user + "@" + host + ":" + std::to_string(srv->port) + "/" + project;
    }

    static data_dir* dir;
    static server_proc* srv;
    static std::uint64_t commits;
    static std::uint32_t snap_state; // the commits in the server's snapshot of "snap"
    static std::size_t snap_nodes;
    temp_dir work;
    int configs = 0;
};

data_dir* ExportE2E::dir = nullptr;
server_proc* ExportE2E::srv = nullptr;
std::uint64_t ExportE2E::commits = 0;
std::uint32_t ExportE2E::snap_state = 0;
std::size_t ExportE2E::snap_nodes = 0;

TEST_F(ExportE2E, SingleFilePlainAndGzip)
{
    auto cfg = config("annpw");
    // By name: the look-up, and the certificate checked against "localhost".
    auto r =
        run_export({"-c", cfg.string(), repo("ann", "p", "localhost"), "out.swc"}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string text = read_file(work / "out.swc");
    EXPECT_NE(text.find("# Repo: localhost:" + std::to_string(srv->port) +
                        "/p\n# Commits: " + std::to_string(commits) + "\n\n"),
              std::string::npos);
    EXPECT_EQ(check_swc(work / "out.swc"), "ok 9009 0\n");
    auto lines = core_read(text);
    EXPECT_EQ(count_prefix(lines, "bad"), 0u);
    EXPECT_EQ(count_prefix(lines, "node "), 9009u);
    EXPECT_EQ(count_prefix(lines, "node 1 -1"), 1u);
    // The proofread node carries its mark; no other node gets a misc word.
    EXPECT_EQ(count_prefix(lines, "node 2 1 proofread"), 1u) << text.substr(0, 700);
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 3) << "one misc line, two properties";
    EXPECT_EQ(count_prefix(lines, "annot 1 root=alpha"), 1u);
    EXPECT_EQ(count_prefix(lines, "annot "), 2u);
    // No file is left under a temporary name.
    EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 2);

    auto z = run_export({"-z", "-c", cfg.string(), repo("ann", "p"), "out.gz-less"}, work.path());
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(run_tool("gzip", {"-t", work / "out.gz-less"}).status, 0);
    std::string unz = run_tool("zcat", {work / "out.gz-less"}).out;
    // Only the repository line differs (the host was written as given).
    auto same = std::regex_replace(text, std::regex("localhost:"), "127.0.0.1:");
    EXPECT_EQ(unz, same);
    EXPECT_EQ(check_swc(work / "out.gz-less"), "ok 9009 0\n");
}

// The default export loads the server's snapshot and replays only the commits after it; with -n
// of every commit it replays them all from the first. Both give the same file.
TEST_F(ExportE2E, LatestSnapshotEqualsFullReplay)
{
    auto cfg = config("annpw");
    auto latest = run_export({"-c", cfg.string(), repo("ann", "snap"), "latest.swc"}, work.path(),
                             {"VORN_DEBUG=1"});
    ASSERT_EQ(latest.status, 0) << latest.err;
    EXPECT_NE(latest.err.find("model state of " + std::to_string(snap_state) + " commits"),
              std::string::npos)
        << latest.err;
    auto full = run_export(
        {"-c", cfg.string(), "-n", std::to_string(snap_total), repo("ann", "snap"), "full.swc"},
        work.path(), {"VORN_DEBUG=1"});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(full.err.find("model state of"), std::string::npos) << full.err;

    std::string a = read_file(work / "latest.swc");
    std::string b = read_file(work / "full.swc");
    EXPECT_NE(a.find("# Commits: " + std::to_string(snap_total) + "\n"), std::string::npos);
    EXPECT_EQ(a, b);
    EXPECT_EQ(check_swc(work / "latest.swc").substr(0, 4 + std::to_string(snap_nodes).size()),
              "ok " + std::to_string(snap_nodes) + " ");
    auto lines = core_read(a);
    EXPECT_EQ(count_prefix(lines, "bad"), 0u);
    EXPECT_EQ(count_prefix(lines, "node "), snap_nodes);
}

TEST_F(ExportE2E, CyclesThroughOneNodeReplayFromTheFirstCommit)
{
    // Replayed from commit 0 (-n) and from the server's snapshot: the same reconstruction of all
    // nine nodes, with each cycle closed by one loop line.
    auto cfg = config("annpw");
    auto all =
        run_export({"-c", cfg.string(), "-n", "4", repo("ann", "cycle"), "all.swc"}, work.path());
    ASSERT_EQ(all.status, 0) << all.err;
    auto snap = run_export({"-c", cfg.string(), repo("ann", "cycle"), "snap.swc"}, work.path());
    ASSERT_EQ(snap.status, 0) << snap.err;
    const std::string text = read_file(work / "all.swc");
    EXPECT_EQ(read_file(work / "snap.swc"), text);
    EXPECT_NE(text.find("# Commits: 4\n"), std::string::npos) << text;
    auto lines = core_read(text);
    EXPECT_EQ(count_prefix(lines, "bad"), 0u);
    EXPECT_EQ(count_prefix(lines, "node "), 7u) << text;
    EXPECT_EQ(count_prefix(lines, "loop "), 2u) << text;
    EXPECT_EQ(count_prefix(lines, "annot 1 root=ring"), 1u) << text;
    EXPECT_EQ(check_swc(work / "all.swc"), "ok 7 2\n");
}

TEST_F(ExportE2E, SplitDirectory)
{
    auto cfg = config("annpw");
    auto r = run_export({"-c", cfg.string(), "-s", repo("ann", "p"), "split"}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(work / "split"))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"000@alpha.swc", "001@a%2Fb%3Ac.swc", "002-JUNK.swc"}));
    std::size_t total = 0;
    for (auto& n : names) {
        std::string out = check_swc(work / "split" / n);
        EXPECT_EQ(out.substr(0, 3), "ok ") << n << ": " << out;
        total += std::stoul(out.substr(3));
        EXPECT_EQ(count_prefix(core_read(read_file(work / "split" / n)), "bad"), 0u) << n;
    }
    EXPECT_EQ(total, 9009u);
    EXPECT_EQ(check_swc(work / "split/000@alpha.swc"), "ok 5 0\n");
    EXPECT_EQ(check_swc(work / "split/002-JUNK.swc"), "ok 9002 0\n");

    // A name too long for a file name shortens that file's name; the export goes on.
    auto l = run_export({"-c", cfg.string(), "-s", "-z", repo("ann", "long"), "long"}, work.path());
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.err.find("warning: neuron name too long"), std::string::npos) << l.err;
    auto it = fs::directory_iterator(work / "long");
    ASSERT_NE(it, fs::directory_iterator());
    std::string name = it->path().filename().string();
    EXPECT_EQ(name.substr(0, 5), "000@n");
    EXPECT_EQ(name.substr(name.size() - 7), ".swc.gz");
    EXPECT_LE(name.size(), 255u);
}

TEST_F(ExportE2E, RawArchive)
{
    auto cfg = config("annpw");
    // -z has no effect on the archive.
    auto r = run_export({"-c", cfg.string(), "--raw", "-z", "-s", repo("ann", "p"), "raw.db"},
                        work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The same records as the server's own archive of the repository.
    std::string mine = dump_data(work / "raw.db");
    std::string theirs = dump_data(dir->path / "REPO" / "p.repo");
    EXPECT_EQ(mine, theirs);
    // The key of commit 5's second chunk: "A5", 0xFF, LEB128 of 65519.
    EXPECT_NE(mine.find(" 4135ffefff03\n"), std::string::npos);
    // Read back whole through the archive reader: commit 5 is the large one.
    vorn::archive ar((work / "raw.db").c_str(), true);
    auto rd = ar.get_reader("A5");
    ASSERT_TRUE(rd);
    std::size_t size = 0;
    for (auto [p, n] = rd.do_buffer(); p; std::tie(p, n) = rd.do_buffer())
        size += n;
    EXPECT_GT(size, 65519u);

    // Entries are never overwritten: a second export into the same archive fails.
    auto again = run_export({"-c", cfg.string(), "--raw", "-n", "1", repo("ann", "p"), "raw.db"},
                            work.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("fatal: error cursor_put: ", 0), 0u) << again.err;

    auto one = run_export({"-c", cfg.string(), "--raw", "-n", "1", repo("ann", "p"), "one.db"},
                          work.path());
    ASSERT_EQ(one.status, 0) << one.err;
    std::string d1 = dump_data(work / "one.db");
    ASSERT_GT(d1.size(), 9u);
    EXPECT_EQ(d1.substr(0, d1.size() - 9), theirs.substr(0, d1.size() - 9));
    EXPECT_EQ(std::count(d1.begin(), d1.end(), '\n'), 3); // one key, one value, DATA=END
}

TEST_F(ExportE2E, FlowErrors)
{
    auto cfg = config("annpw");
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<row> rows = {
        {{"-c", cfg.string(), repo("ann", "empty"), "o.swc"}, "fatal: repository is empty\n"},
        {{"-c", cfg.string(), "-n", "99", repo("ann", "p"), "o.swc"},
         "fatal: " + std::to_string(commits) + " commits available, but 99 requested\n"},
        {{"-c", cfg.string(), repo("ann", "nope"), "o.swc"}, "fatal: project not found\n"},
        {{"-c", config("lockpw").string(), repo("locked", "p"), "o.swc"},
         "fatal: login error: user locked\n"},
        {{"-c", cfg.string(), repo("ann", "p", "no-such-host.invalid"), "o.swc"},
         "fatal: unable to look up `no-such-host.invalid': Host not found (authoritative)\n"},
        {{"-c", cfg.string(), "-s", repo("ann", "p"), "o.swc/sub"},
         "fatal: o.swc/sub: Not a directory\n"},
    };
    work.write("o.swc", "keep me");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto r = run_export(rows[i].args, work.path());
        EXPECT_EQ(r.status, 1) << i;
        EXPECT_EQ(r.err, rows[i].err) << i;
    }
    EXPECT_EQ(read_file(work / "o.swc"), "keep me");

    // Without the server's certificate among the trusted ones the connection is refused.
    auto untrusted =
        run_export({"-c", config("annpw", false).string(), repo("ann", "p"), "o.swc"}, work.path());
    EXPECT_EQ(untrusted.status, 1);
    EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
    EXPECT_EQ(read_file(work / "o.swc"), "keep me");

    // -n with fewer commits than the repository holds: those commits only.
    auto n3 =
        run_export({"-c", cfg.string(), "-n", "3", repo("ann", "p"), "three.swc"}, work.path());
    ASSERT_EQ(n3.status, 0) << n3.err;
    EXPECT_NE(read_file(work / "three.swc").find("# Commits: 3\n"), std::string::npos);
    EXPECT_EQ(check_swc(work / "three.swc"), "ok 5 0\n");
}

TEST_F(ExportE2E, PasswordPromptOnATerminal)
{
    auto cfg = config("");
    const std::string prompt = "ann@127.0.0.1:" + std::to_string(srv->port) + "'s password: ";
    auto run_pty = [&](const std::vector<std::string>& answers, int& status) {
        std::vector<std::string> args = {tests_dir + "/pty-login.py", prompt};
        args.insert(args.end(), answers.begin(), answers.end());
        args.insert(args.end(), {"--", bin, "-c", cfg.string(), repo("ann", "p"), "pty.swc"});
        auto r = run_tool("python3", args, {.dir = work.path()});
        status = r.status;
        return r.out;
    };
    int st = -1;
    // Enter alone asks again; a wrong password is refused and asked again.
    std::string out = run_pty({"", "wrong-secret", "annpw"}, st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("login error: Authentication failure."), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong-secret"), std::string::npos) << "echoed: " << out;
    EXPECT_EQ(out.find("annpw"), std::string::npos) << "echoed: " << out;
    std::size_t prompts = 0;
    for (auto p = out.find(prompt); p != std::string::npos; p = out.find(prompt, p + 1))
        ++prompts;
    EXPECT_EQ(prompts, 3u) << out;
    EXPECT_EQ(check_swc(work / "pty.swc"), "ok 9009 0\n");

    // The input closed at the prompt.
    out = run_pty({"EOF"}, st);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("fatal: unable to read password: end of input"), std::string::npos) << out;
}

} // namespace
