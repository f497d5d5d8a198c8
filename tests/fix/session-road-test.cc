// The session's start-up road against the real vorn-gather process on loopback, against a
// scripted TLS peer for replies the server never sends, and against `openssl s_server` for
// certificates the session must refuse.
#include "fix-fixture.hh"
#include "road-fixture.hh"
#include "vorn-test/scripted-peer.hh"
#include "vorn/nrrd-output.hh"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorn::fix::test {
namespace {

using vorn::test::free_port;

// The scripted peer with the server's (trusted) certificate.
struct Peer : vorn::test::scripted_peer {
    Peer(const fs::path& data, const std::vector<std::string>& rules)
        : scripted_peer(data / "certificate", data / "private.key", rules)
    {
    }
};

// What a run showed: the boxes, then the prompts.
std::string outcome(SessionRun& r)
{
    return joined(r.s->adapter().errors) + " / " + joined(r.s->adapter().prompts);
}

// The road has stopped: a box, a retry prompt or the loaded model.
bool stopped(SessionRun& r)
{
    const auto& a = r.s->adapter();
    return !a.errors.empty() || r.loaded() ||
           (!a.prompts.empty() && a.prompts.back().starts_with("retry "));
}

// The data address keeps the repository id one path segment and an IPv6 host in brackets.
TEST(RoadText, DataAddress)
{
    struct Row {
        const char* host;
        std::uint16_t port;
        const char* repo;
        const char* url;
    };
    for (const Row& row : std::vector<Row>{
             {"h", 443, "r", "https://h:443/api/data/r/"},
             {"127.0.0.1", 9000, "a-b_c.d~e", "https://127.0.0.1:9000/api/data/a-b_c.d~e/"},
             {"::1", 9000, "x", "https://[::1]:9000/api/data/x/"},
             {"h", 1, "../a b/?#%", "https://h:1/api/data/..%2Fa%20b%2F%3F%23%25/"},
             {"h", 1, "..", "https://h:1/api/data/%2E%2E/"},
         })
        EXPECT_EQ(data_address(row.host, row.port, row.repo), row.url) << row.repo;
}

class Road : public RoadServer {};

// The whole road: title, channels, properties, the model of the repository's commits.
TEST_F(Road, NumericHostReachesStageTwo)
{
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "p"));
    // Display-range states kept from an earlier start: each range widget shows its channel's.
    r.s->_xfunc_states = {{0.1, 0.9, 0, 1}, {0.2, 0.5, 0, 2}};
    ASSERT_TRUE(r.drive({{[&] { return r.loaded(); }}}));
    auto& a = r.s->adapter();
    EXPECT_EQ(a.errors, std::vector<std::string>{});
    EXPECT_EQ(a.prompts, std::vector<std::string>{});
    EXPECT_EQ(a.title, "ann@127.0.0.1:" + std::to_string(srv->port) + "/p[*]");
    EXPECT_EQ(a.properties["addr"], "127.0.0.1:" + std::to_string(srv->port));
    EXPECT_EQ(a.properties["user"], "ann (ann gecos)");
    EXPECT_EQ(a.properties["tier"], "annotator");
    EXPECT_EQ(a.properties["tier2"], "annotator");
    EXPECT_EQ(a.properties["stage"], "open");
    // One pattern series and one location series: "Disabled" and the one, preselected.
    EXPECT_EQ(a.channels[0], "Disabled=0 *overview=1");
    EXPECT_EQ(a.channels[1], "Disabled=0 *cubes=2");
    EXPECT_TRUE(a.frames[0] && a.frames[1]);
    EXPECT_EQ(r.s->_global_ch, 1u);
    EXPECT_EQ(r.s->_closeup_ch, 2u);
    EXPECT_EQ(a.xfuncs[0], "0.1 0.9 0.0 1.0");
    EXPECT_EQ(a.xfuncs[1], "0.2 0.5 0.0 2.0");
    // The transfer functions in voxel values: the chosen fractions of each series' value range.
    EXPECT_EQ(r.s->_global_xfunc, (std::array<double, 2>{100, 900}));
    EXPECT_EQ(r.s->_closeup_xfunc, (std::array<double, 2>{51, 127.5}));
    EXPECT_EQ(a.xfunc_master, "global");
    EXPECT_EQ(a.neuron_lists, 1);
    EXPECT_EQ(r.s->_hist._base, p_commits);
    EXPECT_EQ(r.s->_model._edges.size(), 1u);
    EXPECT_EQ(r.s->_prelock_model.load(), 0);
    EXPECT_TRUE(a._ui.tracing_end->enabled);
    EXPECT_TRUE(a._ui.view_refresh->enabled);
    EXPECT_EQ(a.icon, "changes-allow-symbolic");
}

// The cube builder of the start delivers to the session: a cube of the global channel becomes
// the global cube, and the finished load clears the loading flag.
TEST_F(Road, CubesOfTheShownChannelArrive)
{
    const vorn::test::temp_dir files;
    const std::vector<std::uint8_t> voxels(64 * 64 * 16, 7);
    nrrd_output::save_impl((files.path() / "ov.nrrd").string(), voxels.data(), cube_type::u8, 64,
                           64, 16);
    // The server holds the file too: the start's own download of it, which trusts the server,
    // is answered at once instead of waiting for an upload of the missing file.
    const fs::path served = dir->path / "DATA" / "p" / "ov.nrrd";
    fs::create_directories(served.parent_path());
    fs::copy_file(files.path() / "ov.nrrd", served, fs::copy_options::overwrite_existing);
    struct Remove {
        fs::path file;
        ~Remove() { fs::remove(file); }
    } remove{served};
    SessionRun r(args("ann", "annpw", "127.0.0.1", srv->port, "p"));
    auto& s = *r.s;
    ASSERT_TRUE(r.drive({{[&] { return r.loaded(); },
                          [&] {
                              cube_info info = s._cube_series[0];
                              info.location = "file://" + (files.path() / "ov.nrrd").string();
                              s._global_loading = true;
                              s._builder->build(1, info);
                          }},
                         {[&] { return !s._global_loading; }}}));
    ASSERT_TRUE(s._global_cube);
    EXPECT_EQ(s._global_cube.view().type(), cube_type::u8);
    EXPECT_EQ(s._global_cube.view().sizes(), (std::array<std::uint32_t, 3>{64, 64, 16}));
    EXPECT_FALSE(s._closeup_cube);
    EXPECT_EQ(joined(s.adapter().errors), "");
}

// The failures of the road, each row one start. "then" answers the password prompt.
TEST_F(Road, FailureTable)
{
    const std::string port = std::to_string(srv->port);
    const std::uint16_t closed = free_port();
    struct Row {
        const char* name;
        SessionArgs a;
        std::vector<std::string> passwords; // typed at each prompt, in order
        std::string errors;                 // expected boxes, "\n"-joined
        std::string prompts;                // expected prompts, "\n"-joined
        std::uint32_t stage;
    };
    const std::string acct = "ann@127.0.0.1:" + port;
    const std::vector<Row> rows = {
        {"refused, then cancelled",
         args("ann", "wrong", "127.0.0.1", srv->port, "p"),
         {""},
         "",
         "password " + acct + "|Authentication failure.",
         0},
        {"refused, then the right one",
         args("ann", "wrong", "127.0.0.1", srv->port, "p"),
         {"annpw"},
         "",
         "password " + acct + "|Authentication failure.",
         2},
        {"no password asks first",
         args("ann", "", "127.0.0.1", srv->port, "p"),
         {"annpw"},
         "",
         "password " + acct + "|",
         2},
        {"locked",
         args("locked", "lockpw", "127.0.0.1", srv->port, "p"),
         {},
         "Login error.|User locked.|",
         "",
         1},
        {"proofreader may not edit",
         args("proof", "proofpw", "127.0.0.1", srv->port, "p"),
         {},
         "Permission error.|Using Vorn Fix not allowed.|",
         "",
         1},
        {"no such repository",
         args("ann", "annpw", "127.0.0.1", srv->port, "nosuch"),
         {},
         "Select error.|project not found|",
         "",
         1},
        {"no catalog",
         args("ann", "annpw", "127.0.0.1", srv->port, "nocat"),
         {},
         "Unable to load catalog.|Not found.|",
         "",
         1},
        {"catalog without inverse",
         args("ann", "annpw", "127.0.0.1", srv->port, "flat"),
         {},
         "Unable to load catalog.|no inverse|",
         "",
         1},
        {"nothing listens",
         args("ann", "annpw", "127.0.0.1", closed, "p"),
         {},
         "",
         "retry Unable to connect to [127.0.0.1:" + std::to_string(closed) +
             "].|Connection refused|",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SessionRun r(row.a);
        std::size_t answered = 0;
        const bool done = r.drive({{[&] {
            auto& a = r.s->adapter();
            if (answered < row.passwords.size() && a.prompts.size() > answered &&
                a.prompts[answered].starts_with("password ")) {
                r.s->got_password(std::string(row.passwords[answered++]));
                return false;
            }
            return !a.errors.empty() || r.loaded() ||
                   (answered == row.passwords.size() && r.s->_conn_stage == 0) ||
                   (!a.prompts.empty() && a.prompts.back().starts_with("retry "));
        }}});
        EXPECT_TRUE(done);
        auto& a = r.s->adapter();
        EXPECT_EQ(joined(a.errors), row.errors);
        EXPECT_EQ(joined(a.prompts), row.prompts);
        EXPECT_EQ(r.s->_conn_stage, row.stage);
        if (row.stage != 2) {
            EXPECT_EQ(r.s->_hist._base, 0u);
            EXPECT_TRUE(r.s->_model._edges.empty());
        }
    }
}

// A host name is looked up; with the first of two addresses refusing, the status bar shows it,
// the second is used, and a later road goes straight to it.
TEST_F(Road, ResolvedAddressesAreTriedInTurn)
{
    {
        SessionRun r(args("ann", "annpw", "localhost", srv->port, "p"));
        ASSERT_TRUE(r.drive({{[&] { return r.loaded(); }}}));
        EXPECT_EQ(r.s->adapter().properties["addr"], "127.0.0.1:" + std::to_string(srv->port));
        EXPECT_EQ(r.s->adapter().errors, std::vector<std::string>{});
    }
    SessionRun r(args("ann", "annpw", "localhost", srv->port, "p"));
    const auto v4 = [](const char* a) {
        return tcp::endpoint(boost::asio::ip::make_address(a), 0);
    };
    const bool done = r.drive({{[&] { return r.loaded(); }, [&] { r.s->retry_connect(); }},
                               {[&] { return r.s->adapter().property_sets == 10 && r.loaded(); }}},
                              [&] {
                                  TestSession::post_io([&] {
                                      r.s->_resolved = {v4("127.0.0.2"), v4("127.0.0.1")};
                                      r.s->connect();
                                  });
                              });
    ASSERT_TRUE(done);
    EXPECT_EQ(r.s->adapter().messages,
              std::vector<std::string>{"Unable to connect to [127.0.0.2:" +
                                       std::to_string(srv->port) + "]: Connection refused"});
    EXPECT_EQ(r.s->_endpoint.address().to_string(), "127.0.0.1");
    EXPECT_EQ(r.s->adapter().errors, std::vector<std::string>{});
}

// Replies that the server never sends: ERR, a line that is no reply, a lost connection, a
// catalog that does not parse. Each row names the start of what the run shows.
TEST_F(Road, RepliesOfAScriptedPeer)
{
    const vorn::test::temp_dir files;
    const auto bad_catalog = files.write("bad", "[x]\nsize=1 2\n");
    const std::string login = "*:LOGIN=line:OK 2:gecos", select = "*:SELECT=line:OK 2:1:0:s:d";
    struct Row {
        const char* name;
        std::vector<std::string> rules;
        std::string shows;
    };
    const std::vector<Row> rows = {
        {"login ERR", {"*:LOGIN=line:ERR boom"}, "Login error.|server failure: boom| / "},
        {"login garbage",
         {"*:LOGIN=line:HELLO there"},
         "Login error.|invalid reply: HELLO there| / "},
        {"select ERR",
         {login, "*:SELECT=line:ERR no disk"},
         "Select error.|server failure: no disk| / "},
        {"select lost", {login}, " / retry Select error: network failure.|"},
        {"catalog lost", {login, select}, " / retry Unable to load catalog: network failure.|"},
        {"catalog does not parse",
         {login, select, "*:GET.CATALOG=body:" + bad_catalog.string()},
         "Unable to load catalog.|line "},
        {"state ERR",
         {login, select, "*:GET.CATALOG=body:" + catalog_file().string(),
          "*:GET.STATE=line:ERR gone"},
         "Unable to load state.|server failure: gone| / "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer(dir->path, row.rules);
        SessionRun r(args("ann", "pw", "127.0.0.1", peer.port, "p"));
        EXPECT_TRUE(r.drive({{[&] { return stopped(r); }}}));
        EXPECT_TRUE(outcome(r).starts_with(row.shows)) << outcome(r);
        EXPECT_EQ(r.s->_conn_stage, 1u);
    }
}

// A retry after a failed state request reads the catalog again: its series stand once.
TEST_F(Road, RetryAfterTheStateKeepsOneCatalog)
{
    Peer peer(dir->path, {"*:LOGIN=line:OK 2:gecos", "*:SELECT=line:OK 2:1:0:s:d",
                          "*:GET.CATALOG=body:" + catalog_file().string(), "0:GET.STATE=close",
                          "1:GET.STATE=line:NO Not found."});
    SessionRun r(args("ann", "pw", "127.0.0.1", peer.port, "p"));
    ASSERT_TRUE(r.drive({{[&] { return stopped(r); }, [&] { r.s->retry_connect(); }},
                         {[&] { return r.loaded(); }}}));
    EXPECT_TRUE(outcome(r).starts_with(" / retry Unable to load state: network failure.|"))
        << outcome(r);
    EXPECT_EQ(r.s->_cube_series.size(), 2u);
    EXPECT_EQ(r.s->_xfunc_states.size(), 2u);
    EXPECT_EQ(r.s->adapter().channels[0], "Disabled=0 *overview=1");
    EXPECT_EQ(r.s->adapter().channels[1], "Disabled=0 *cubes=2");
    const std::string log = peer.requests();
    EXPECT_NE(log.find("0 GET.CATALOG"), std::string::npos) << log;
    EXPECT_NE(log.find("1 GET.CATALOG"), std::string::npos) << log;
}

// openssl s_server on one address, its standard input held open (it ends at the end of its
// input) and its output, with the bytes it receives, in a file.
class SServer {
public:
    SServer(const fs::path& out, const char* address, std::uint16_t port, const fs::path& cert,
            const fs::path& key)
        : _out(out)
    {
        int in[2];
        if (::pipe(in) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        const std::string accept = std::string(address) + ":" + std::to_string(port);
        _pid = ::fork();
        if (_pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in[0], 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                     cert.c_str(), "-key", key.c_str(), "-alpn", "vorn/1.1", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        _in = in[1];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (output().find("ACCEPT") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~SServer()
    {
        ::kill(_pid, SIGTERM);
        int st;
        ::waitpid(_pid, &st, 0);
        ::close(_in);
    }
    SServer(const SServer&) = delete;
    SServer& operator=(const SServer&) = delete;

    std::string output() const
    {
        std::ifstream f(_out);
        return {std::istreambuf_iterator<char>(f), {}};
    }

private:
    fs::path _out;
    pid_t _pid = -1;
    int _in = -1;
};

// A certificate that is not trusted, or that names another host, ends the handshake: the peer
// never sees a LOGIN. The same peer with the trusted certificate on its own address does.
TEST_F(Road, RefusedCertificatesSendNoLogin)
{
    const vorn::test::temp_dir files;
    vorn::test::make_certificate(files.path() / "other.pem", files.path() / "other.key");
    struct Row {
        const char* name;
        fs::path cert, key;
        const char* address;
        bool trusted;
    };
    const std::vector<Row> rows = {
        {"untrusted", files.path() / "other.pem", files.path() / "other.key", "127.0.0.1", false},
        // Trusted, but made for localhost and 127.0.0.1 only.
        {"another host", dir->path / "certificate", dir->path / "private.key", "127.0.0.2", false},
        {"trusted", dir->path / "certificate", dir->path / "private.key", "127.0.0.1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint16_t port = free_port();
        SServer server(files.path() / (std::string(row.name) + ".out"), row.address, port, row.cert,
                       row.key);
        SessionRun r(args("ann", "annpw", row.address, port, "p"));
        // What the session showed when the road stopped (closing it afterwards cancels the
        // login the peer never answers).
        std::string shown;
        EXPECT_TRUE(r.drive({{[&] {
            shown = outcome(r);
            return stopped(r) || server.output().find("LOGIN ann:annpw") != std::string::npos;
        }}}));
        if (row.trusted) {
            EXPECT_EQ(shown, " / ");
            EXPECT_NE(server.output().find("LOGIN ann:annpw"), std::string::npos);
        } else {
            EXPECT_TRUE(outcome(r).starts_with(" / retry Unable to handshake.|")) << outcome(r);
            EXPECT_NE(outcome(r).find("certificate verify failed"), std::string::npos);
            EXPECT_EQ(server.output().find("LOGIN"), std::string::npos) << server.output();
        }
    }
}

// A session on a scripted peer whose repository holds one commit (an edge of the nodes 1 to 5)
// and which answers every COMMIT with commit_reply; the peer's requests once the run ended.
struct ScriptedCommits {
    vorn::test::temp_dir files;
    Peer peer;
    SessionRun r;

    ScriptedCommits(const fs::path& data, const fs::path& catalog, const std::string& commit_reply)
        : peer(data,
               {"*:LOGIN=line:OK 2:gecos", "*:SELECT=line:OK 2:1:1:s:d",
                "*:GET.CATALOG=body:" + catalog.string(), "*:GET.STATE=line:NO Not found.",
                "*:GET.COMMITS=body:" + commit_file().string(), "*:COMMIT=line:" + commit_reply}),
          r(args("ann", "pw", "127.0.0.1", peer.port, "p"))
    {
    }

    fs::path commit_file()
    {
        delta<delta_type::add_edge_> d;
        for (int i = 0; i < 5; ++i)
            d.nodes.push_back(vorn::test::at(10 * i, 0, 0));
        return files.write("commits", vorn::test::read_all(vorn::test::commit_file(d, 1, 0)));
    }
};

// The reply's three numbers stand in the debug line without separators, and the accepted
// delta's new node takes the reply's first id. The child process traces from its start, on a
// certificate of its own (no server: a process it started would hold the pipe the parent reads,
// and so must every peer be gone before the child exits).
TEST(ScriptedCommit, ReplyLine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        bool ok = false;
        {
            const vorn::test::temp_dir data, cache;
            vorn::test::make_certificate(data.path() / "certificate", data.path() / "private.key");
            const auto catalog =
                data.write("p.catalog", "[overview]\nlocation=ov.nrrd\nsize=64 64 16\n"
                                        "direction=4 0 0 0 4 0 0 0 4\n");
            ::setenv("VORN_DEBUG", "1", 1);
            ::setenv("QT_QPA_PLATFORM", "minimal", 1);
            ::setenv("QT_NO_GLIB", "1", 1);
            ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
            SessionRun::certificate = (data.path() / "certificate").string();
            ScriptedCommits sc(data.path(), catalog, "OK 7:12:0");
            auto& s = *sc.r.s;
            const bool ran = sc.r.drive({{[&] { return sc.r.loaded(); },
                                          [&] {
                                              s.set_target(free_point(500, 500, 0));
                                              s._state_man.apply();
                                              s.create_neuron("n");
                                          }},
                                         {[&] { return sc.r.loaded(); }}});
            edge_model::reader lock(s._model);
            const auto root = s._model._props.find(prop_id{7, "root"});
            ok = ran && s.adapter().errors.empty() && root != s._model._props.end() &&
                 root->second == "n" && s._hist == commit_history{1, {12}};
        }
        std::fputs(ok ? "ACCEPTED\n" : "WRONG\n", stderr);
        std::exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), R"(\]: commit res: 7120
.*\]: prepare ok
.*ACCEPTED)");
}

// Delete of a selection: an accepted one empties the selection; a refused or conflicting one
// keeps it, with the node still in the model and no box.
TEST_F(Road, RefusedDeleteKeepsItsSelection)
{
    struct Row {
        const char* reply;
        bool accepted;
    };
    for (const Row& row : {Row{"OK 6:1:1", true}, Row{"NO 1", false}, Row{"RETRY 1", false}}) {
        SCOPED_TRACE(row.reply);
        ScriptedCommits sc(dir->path, catalog_file(), row.reply);
        auto& s = *sc.r.s;
        EXPECT_TRUE(sc.r.drive({{[&] { return sc.r.loaded(); },
                                 [&] {
                                     s._selection = {{3, {}}};
                                     s._state_man.change(s._st_selection);
                                     s._state_man.apply();
                                     s.tracing_delete();
                                 }},
                                {[&] { return sc.r.loaded(); }}}));
        EXPECT_NE(sc.peer.requests().find("COMMIT"), std::string::npos);
        EXPECT_EQ(joined(s.adapter().errors), "");
        EXPECT_EQ(s._selection.empty(), row.accepted);
        edge_model::reader lock(s._model);
        EXPECT_EQ(s._model._nodes.contains(3) || s._model._vertices.contains(3), !row.accepted);
    }
}

} // namespace
} // namespace vorn::fix::test
