// vorn-trace against the real vorn-gather process: the login (configured password, refused
// password, locked account, untrusted server, no imaging data), the password prompt on a
// pseudo-terminal, the proofread reset committed to the repository, and the snapshot asked for
// from 10 commits on.
#include "trace-server.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"

#include <regex>

namespace {

using namespace vorn::test;
using vorn::delta;
using vorn::node_id;
using T = vorn::delta_type;

const std::string bin = VORN_TRACE_BIN;
const std::string pty_login = VORN_TEST_SOURCE_DIR "/tests/export/pty-login.py";

// Fixture that runs the tracer as a separate process against one server process shared by the
// whole suite. Each test talks to the server twice over: through run_trace, whose exit status and
// error text it checks, and through a client of its own, which reads back what the repository now
// holds. The repositories live as long as the suite, so a commit made by one test is seen by the
// later ones, while the work directory and the config files belong to a single test.
class TraceSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The number after each user name is its tier: ann's 2 may mark nodes but is refused the
        // reset of all nodes, which admin's 1 is granted.
        dir = new data_dir({{"admin", 1, "adminpw"}, {"ann", 2, "annpw"}, {"locked", 10, "lockpw"}},
                           {{"p", 1, ""}, {"nocat", 1, ""}, {"nine", 1, ""}, {"ten", 1, ""}});
        for (const char* p : {"p", "nine", "ten"})
            std::ofstream(dir->path / "DATA" / (std::string(p) + ".catalog")) << volume_catalog;
        // This catalog names a soma mesh and no image volume, which LoginFailures needs to reach
        // the "no imaging data" end after a good login.
        std::ofstream(dir->path / "DATA" / "nocat.catalog")
            << "[soma]\nmesh=m.obj\ncolor=1 1 1 1\n";
        srv = new server_proc(dir->path);
        client c(*srv, dir->path / "certificate");
        EXPECT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        EXPECT_EQ(c.select_loaded("p").substr(0, 3), "OK ");
        // A chain of three proofread nodes.
        auto r = c.call(c.api.commit(
            c.ce, T::add_edge_,
            make_mem_file(encode(edge({}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 0, 0)}))), 0, 0));
        // ASSERT_TRUE returns from the current function on failure, so the steps below can rely on
        // a valid result.
        ASSERT_TRUE(r && *r);
        // The nodes of one commit get consecutive ids from nid0 on, so the chain is a, a + 1 and a
        // + 2.
        const node_id a = r->get().nid0;
        auto r2 = c.call(
            c.api.commit(c.ce, T::proofread_,
                         make_mem_file(encode(delta<T::proofread_>{{a, a + 1, a + 2}})), 1, 0));
        // The base of 1 says that the client already holds commit 0, the chain. Project p now has
        // two commits, the count ProofreadReset starts from.
        ASSERT_TRUE(r2 && *r2);
        fill("nine", 9);
        fill("ten", 10);
    }
    // n commits of separate pairs of nodes.
    static void fill(const std::string& project, unsigned n)
    {
        // A failed ASSERT in here leaves only this helper; the set-up of the suite goes on.
        client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        ASSERT_EQ(c.select_loaded(project).substr(0, 3), "OK ");
        // The loop index doubles as the base: before commit i the repository holds exactly i
        // commits. With i = 9 the nodes lie at x = 900 and 910, 90 away from the previous pair.
        for (unsigned i = 0; i < n; ++i) {
            const double x = 100.0 * i;
            auto r = c.call(c.api.commit(
                c.ce, T::add_edge_,
                make_mem_file(encode(edge({}, {}, {at(x, 0, 0), at(x + 10, 0, 0)}))), i, 0));
            ASSERT_TRUE(r && *r && r->get().nid0 != 0) << i;
        }
    }
    static void TearDownTestSuite()
    {
        // The server goes first, since it works on the directory that dir owns.
        delete srv;
        delete dir;
    }

    static std::uint64_t commits_of(const std::string& project)
    {
        // The qualification is needed: inside the class the plain name finds this one-argument
        // member, which hides the three-argument helper.
        return vorn::test::commits_of(*srv, dir->path / "certificate", project);
    }

    // An empty password leaves its line out, so that the program has to prompt; with_cert = false
    // leaves out the certificate, so that the server is not trusted.
    fs::path config(const std::string& password, bool with_cert = true)
    {
        std::string text = "[client]\n";
        if (with_cert)
            text += "certificate=" + (dir->path / "certificate").string() + "\n";
        if (!password.empty())
            text += "password=" + password + "\n";
        // The counter gives every call its own file (c1.cfg, c2.cfg), because LoginFailures builds
        // several configs before the first run.
        auto p = work.write("c" + std::to_string(++configs) + ".cfg", text);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }
    std::string repo(const std::string& user, const std::string& project = "p",
                     const std::string& host = "127.0.0.1")
    {
        return user + "@" + host + ":" + std::to_string(srv->port) + "/" + project;
    }
    run_result run_trace(const std::vector<std::string>& args, std::vector<std::string> env = {})
    {
        // HOME points into the test's own directory, so settings in the home directory of whoever
        // runs the tests stay out of the result.
        env.push_back("HOME=" + work.path().string());
        auto r = run_tool(bin, args, {.dir = work.path(), .env = env});
        r.err = without_alpn(r.err);
        return r;
    }

    static data_dir* dir;
    static server_proc* srv;
    temp_dir work;
    int configs = 0;
};

data_dir* TraceSession::dir = nullptr;
server_proc* TraceSession::srv = nullptr;

TEST_F(TraceSession, LoginFailures)
{
    // The port is known only at run time, so the expected prompt is put together here.
    const std::string prompt = "ann@127.0.0.1:" + std::to_string(srv->port) + "'s password: ";
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<row> rows = {
        // A refused password asks again; the input is closed.
        {{"-c", config("wrong").string(), "--reset", repo("ann")},
         "login failure: Authentication failure.\n" + prompt +
             "\nfatal: unable to read password: iostream error\n"},
        {{"-c", config("lockpw").string(), "--reset", repo("locked")},
         "fatal: login error: user locked\n"},
        {{"-c", config("annpw").string(), "--reset", repo("ann", "nocat")},
         "fatal: no imaging data\n"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto r = run_trace(rows[i].args);
        EXPECT_EQ(r.status, 1) << i;
        // The error text is compared whole, so an extra line fails the test as well as a missing
        // one.
        EXPECT_EQ(r.err, rows[i].err) << i;
        EXPECT_EQ(r.out, "") << i;
    }
    // Without the server's certificate among the trusted ones the handshake fails.
    auto untrusted = run_trace({"-c", config("annpw", false).string(), "--reset", repo("ann")});
    EXPECT_EQ(untrusted.status, 1);
    // Only a part is searched for here, as the text around it comes from the TLS library.
    EXPECT_NE(untrusted.err.find("certificate verify failed"), std::string::npos) << untrusted.err;
}

TEST_F(TraceSession, PasswordPromptOnATerminal)
{
    auto cfg = config("");
    const std::string prompt = "ann@127.0.0.1:" + std::to_string(srv->port) + "'s password: ";
    // The helper script gets the prompt, the answers in order, then "--" and the command to run;
    // its output is returned and its exit status goes to the reference parameter.
    auto run_pty = [&](const std::vector<std::string>& answers, int& status) {
        std::vector<std::string> args = {pty_login, prompt};
        args.insert(args.end(), answers.begin(), answers.end());
        args.insert(args.end(), {"--", bin, "-c", cfg.string(), "--reset", repo("ann")});
        auto r = run_tool("python3", args,
                          {.dir = work.path(), .env = {"HOME=" + work.path().string()}});
        status = r.status;
        return r.out;
    };
    int st = -1;
    // Enter alone asks again; a wrong password is refused and asked again on the same connection.
    std::string out = run_pty({"", "wrong-secret", "annpw"}, st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("login failure: Authentication failure."), std::string::npos) << out;
    // Neither password may show up in the terminal's output, the refused one or the accepted one.
    EXPECT_EQ(out.find("wrong-secret"), std::string::npos) << "echoed: " << out;
    EXPECT_EQ(out.find("annpw"), std::string::npos) << "echoed: " << out;
    std::size_t prompts = 0;
    for (auto p = out.find(prompt); p != std::string::npos; p = out.find(prompt, p + 1))
        ++prompts;
    // One prompt for each of the three answers: the empty one, the wrong one and the right one.
    EXPECT_EQ(prompts, 3u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') >= 3, true) << out;
}

TEST_F(TraceSession, ProofreadReset)
{
    auto cfg = config("annpw").string();
    const std::uint64_t before = commits_of("p");
    // Holds only while no other test commits to p; the logins above use a plain --reset, which
    // finds nothing to clear.
    ASSERT_EQ(before, 2u);
    // Nothing named: nothing is committed.
    auto absent = run_trace({"-c", cfg, "--reset", "--diff=absent.diff", repo("ann")});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("fatal: failed to read file"), std::string::npos) << absent.err;
    // Without a difference file the reset selects nodes with an error, and the chain has none.
    auto empty = run_trace({"-c", cfg, "--reset", repo("ann")});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(commits_of("p"), before);
    // Every node: the server refuses the reset to a user below the admin tier, which is no
    // failure of the run.
    auto refused = run_trace({"-c", cfg, "--reset-all", repo("ann")}, {"VORN_DEBUG=1"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    // A zero node id in the result marks the refusal, and the unchanged count below confirms it.
    EXPECT_NE(refused.err.find("commit res: 000"), std::string::npos) << refused.err;
    EXPECT_EQ(commits_of("p"), before);
    // An admin's reset is one reset_proofread_ commit.
    auto all = run_trace({"-c", config("adminpw").string(), "--reset-all", repo("admin")});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.err.find("load_commits time: "), std::string::npos) << all.err;
    EXPECT_EQ(commits_of("p"), before + 1) << all.err;
    client c(*srv, dir->path / "certificate");
    ASSERT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
    ASSERT_EQ(c.line("SELECT p").substr(0, 3), "OK ");
    // Commit ids start at 0, so the former count is the id of the new commit: with 2 commits
    // before, the reset is commit 2.
    auto last = c.call(c.api.get_commit(c.ce, before));
    ASSERT_TRUE(last && *last) << error_of(last);
    EXPECT_GT(last->get().file.size(), 0u);
}

} // namespace

namespace {

TEST_F(TraceSession, SnapshotFromTenCommitsOn)
{
    // Nothing to reset: the mode only loads the model. The snapshot is asked for at 10 commits,
    // not at 9.
    for (const auto& [project, asked] : {std::pair{"nine", false}, std::pair{"ten", true}}) {
        auto r = run_trace({"-c", config("adminpw").string(), "--reset", repo("admin", project)},
                           {"VORN_DEBUG=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Comparing with asked checks both directions: the line must appear for ten and must be
        // absent for nine.
        EXPECT_EQ(r.err.find("get model") != std::string::npos, asked) << project << r.err;
    }
}

} // namespace
