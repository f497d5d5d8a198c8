// The server process as a whole: ALPN routing and the plain-HTTP redirect checked with outside
// tools and raw sockets, stop signals, several client processes committing at once, and a
// bounded robustness suite after which a normal client is still served correctly.
// ctest-labels: tsan
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn/commit-info.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <future>
#include <random>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace vorn::test;
using T = vorn::delta_type;
using vorn::make_op;

const std::vector<account> accounts = {{"ann", 2, "annpw"}, {"admin", 1, "adminpw"},
                                       {"ann0", 2, "pw0"},  {"ann1", 2, "pw1"},
                                       {"ann2", 2, "pw2"},  {"ann3", 2, "pw3"}};
const std::vector<project> projects = {{"open", 1, ""}};

std::string chain_body(double x, double y = 0)
{
    return encode(edge({}, {}, {at(x, y, 0), at(x + 1, y, 0)}));
}

// Sends text on a plain socket and reads until the server closes it.
std::string plain_exchange(std::uint16_t port, const std::string& text)
{
    int fd = tcp_connect(port);
    EXPECT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    ::close(fd);
    return out;
}

// A client logged in as ann with "open" selected.
// The projects load in the background after start-up: "no repository" until then.
void login_select(client& c, const std::string& user = "ann", const std::string& pw = "annpw")
{
    ASSERT_EQ(c.line("LOGIN " + user + ":" + pw), "OK 2:" + user + " gecos");
    std::string r;
    for (int i = 0; i < 500; ++i) {
        r = c.line("SELECT open");
        if (r != "NO no repository")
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

std::string replay_dump(const std::string& series)
{
    vorn::gather_model m;
    std::stringbuf sb(series);
    for (;;) {
        vorn::commit_info info;
        if (sb.sgetc() == std::char_traits<char>::eof() || !info.load(sb))
            break;
        m.load_commit(info, sb);
        m.apply_modifications();
    }
    std::unique_lock<std::mutex> lck(m.mutex(), std::defer_lock);
    return read_all(m.dump(lck));
}

TEST(GatherRun, AlpnChoiceAndPlainRedirect)
{
    data_dir d(accounts, projects);
    server_proc srv(d.path);
    // The lines of openssl s_client that tell the protocol chosen.
    auto alpn = [&](const std::string& list) {
        std::vector<std::string> args = {"10", "openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(srv.port)};
        if (!list.empty())
            args.insert(args.end(), {"-alpn", list});
        auto r = run_tool("timeout", args, {.input = "\n"});
        std::istringstream lines(r.out + r.err);
        std::string chosen;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("ALPN protocol", 0) == 0 || line.rfind("No ALPN", 0) == 0)
                chosen += line + "\n";
        return chosen;
    };
    struct {
        std::string offer, chosen;
    } cases[] = {
        {"vorn/1.1", "ALPN protocol: vorn/1.1\n"},
        {"h2,http/1.1", "ALPN protocol: http/1.1\n"},
        {"http/1.1,vorn/1.1", "ALPN protocol: http/1.1\n"},
        {"vorn/1.1,http/1.1", "ALPN protocol: vorn/1.1\n"},
        {"h2", "No ALPN negotiated\n"},
        {"vorn/1.1x", "No ALPN negotiated\n"},
        {"", "No ALPN negotiated\n"},
    };
    std::vector<std::future<std::string>> got;
    for (const auto& c : cases)
        got.push_back(std::async(std::launch::async, alpn, c.offer));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i].get(), cases[i].chosen) << cases[i].offer;

    // Plain HTTP: one 301 to the root of the same host, then the close; a pipelined second
    // request is never answered.
    EXPECT_EQ(plain_exchange(srv.port, "GET /index.html HTTP/1.1\r\nHost: example:4443\r\n\r\n"
                                       "GET /second HTTP/1.1\r\nHost: other\r\n\r\n"),
              "HTTP/1.1 301 Moved Permanently\r\nServer: Vorn/1.1.0.11\r\n"
              "Location: https://example:4443/\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(plain_exchange(srv.port, "GET / HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 301 Moved Permanently\r\nServer: Vorn/1.1.0.11\r\n"
              "Location: https:///\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(
        plain_exchange(srv.port, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"),
        "");
    EXPECT_EQ(plain_exchange(srv.port, ""), "");
    EXPECT_TRUE(srv.running());
}

// One SIGINT: no new connections, the open session goes on, status 0 once it has closed; the
// final save rewrote the files.
TEST(GatherRun, GracefulStopWaitsForOpenSessions)
{
    data_dir d(accounts, projects);
    server_proc srv(d.path);
    std::string accounts_before = read_file(d.path / "accounts");
    std::string projects_before = read_file(d.path / "projects");
    {
        client c(srv, d.path / "certificate");
        login_select(c);
        srv.signal(SIGINT);
        // The listener closes soon after the signal.
        bool refused = false;
        for (int i = 0; i < 200 && !refused; ++i) {
            int fd = tcp_connect(srv.port);
            refused = fd < 0;
            if (fd >= 0)
                ::close(fd);
            else
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(refused);
        auto r = c.call(c.api.commit(c.ce, T::add_edge_, make_mem_file(chain_body(0)), 0, 0));
        ASSERT_TRUE(r && *r) << error_of(r);
        EXPECT_EQ(r->get().id, 0u);
        EXPECT_TRUE(srv.running());
    }
    EXPECT_EQ(srv.wait(), 0) << read_file(srv.log);
    EXPECT_EQ(read_file(srv.log).find("forced stop"), std::string::npos);
    // The final save leaves every account and project in place.
    EXPECT_EQ(read_file(d.path / "accounts"), accounts_before);
    EXPECT_EQ(read_file(d.path / "projects"), projects_before);

    // The commit made during the stop is in the archive.
    server_proc again(d.path);
    client c(again, d.path / "certificate");
    login_select(c);
    EXPECT_EQ(c.line("GET.COMMIT 0"), "OK");
    EXPECT_EQ(c.line("GET.COMMIT 1"), "NO Not found.");
}

TEST(GatherRun, ForcedStops)
{
    struct {
        const char* name;
        std::vector<std::pair<int, int>> signals; // (signal, milliseconds before it)
    } cases[] = {
        {"two SIGINTs within 2 s", {{SIGINT, 0}, {SIGINT, 300}}},
        {"SIGTERM", {{SIGTERM, 0}}},
        {"SIGTERM during a graceful stop", {{SIGINT, 0}, {SIGTERM, 200}}},
        {"SIGINT, SIGINT 2.3 s later, SIGINT 0.5 s after that",
         {{SIGINT, 0}, {SIGINT, 2300}, {SIGINT, 500}}},
    };
    for (const auto& k : cases) {
        data_dir d(accounts, projects);
        server_proc srv(d.path);
        client c(srv, d.path / "certificate"); // keeps the graceful stop from ending the run
        login_select(c);
        for (std::size_t i = 0; i < k.signals.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(k.signals[i].second));
            if (i + 1 == k.signals.size() || k.signals[i + 1].second < 2000 || !srv.running())
                srv.signal(k.signals[i].first);
            else {
                srv.signal(k.signals[i].first);
                // A later SIGINT 2 s or more after the previous one only restarts the window.
                std::this_thread::sleep_for(std::chrono::milliseconds(k.signals[i + 1].second));
                EXPECT_TRUE(srv.running()) << k.name;
                srv.signal(k.signals[i + 1].first);
                ++i;
                EXPECT_TRUE(srv.running()) << k.name;
            }
        }
        EXPECT_EQ(srv.wait(), 1) << k.name;
        EXPECT_NE(read_file(srv.log).find("forced stop\n"), std::string::npos) << k.name;
        EXPECT_TRUE(fs::exists(d.path / "accounts")) << k.name;
    }
}

// Several client processes commit into one project at once. Every accepted commit is stored,
// and every client that catches up holds the same model as the server after a restart.
TEST(GatherRun, ConcurrentClientProcesses)
{
    data_dir d(accounts, projects);
    auto srv = std::make_unique<server_proc>(d.path);
    const int procs = 4, each = 25;
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int bad = 0;
            try {
                client c(*srv, d.path / "certificate");
                // One user per process: a second session of a user takes the selection over.
                login_select(c, "ann" + std::to_string(p), "pw" + std::to_string(p));
                if (::testing::Test::HasFatalFailure())
                    ::_exit(2);
                for (int i = 0; i < each; ++i) {
                    // Far apart, so no two commits clash; RETRY only asks for a newer base.
                    std::uint64_t base = 0;
                    for (int attempt = 0; attempt < 50; ++attempt) {
                        auto r = c.call(c.api.commit(
                            c.ce, T::add_edge_, make_mem_file(chain_body(10000.0 * (p * each + i))),
                            base, 0));
                        if (!r || !*r) {
                            std::cerr << "commit failed: " << error_of(r) << "\n";
                            ++bad;
                            break;
                        }
                        if (r->get().nid0 != 0)
                            break;
                        base = r->get().upto;
                    }
                }
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(bad ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        ::waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "client status " << st;
    }
    std::string series[2];
    for (auto& s : series) {
        client c(*srv, d.path / "certificate");
        login_select(c);
        auto n = c.call(c.api.select(c.ce, "open"));
        ASSERT_TRUE(n && *n);
        EXPECT_EQ(n->get().num_commits, static_cast<std::uint64_t>(procs * each));
        vorn::commit_history h;
        std::stringbuf hb;
        h.save(hb);
        auto r = c.call(c.api.get_commits(c.ce, make_mem_file(hb.str()), n->get().num_commits));
        ASSERT_TRUE(r && *r) << error_of(r);
        s = read_all(r->get().file);
    }
    EXPECT_EQ(series[0], series[1]);
    std::string mine = replay_dump(series[0]);
    // A restarted server loads the archive and snapshots it: the same model.
    srv->signal(SIGINT);
    EXPECT_EQ(srv->wait(), 0);
    srv = std::make_unique<server_proc>(d.path);
    client c(*srv, d.path / "certificate");
    login_select(c);
    std::optional<vorn::likely<vorn::trace_api::get_model_result>> m;
    for (int i = 0; i < 200; ++i) {
        m = c.call(c.api.get_model(c.ce));
        if (m && *m && m->get().file)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // snapshot still being made
    }
    ASSERT_TRUE(m && *m) << error_of(m);
    ASSERT_TRUE(m->get().file) << "no snapshot served";
    // A model replayed from the commit series has no commit count of its own.
    vorn::model_state server_state = state_of(read_all(m->get().file));
    vorn::model_state client_state = state_of(mine);
    EXPECT_EQ(server_state.commit_num, static_cast<std::uint32_t>(procs * each));
    client_state.commit_num = server_state.commit_num;
    EXPECT_EQ(server_state.edges.size(), static_cast<std::size_t>(procs * each));
    EXPECT_TRUE(server_state == client_state);
}

// Hostile and broken clients end only their own connections.
TEST(GatherRun, RobustnessSuite)
{
    data_dir d(accounts, projects);
    server_proc srv(d.path);
    unsigned seed = vorn::test::test_seed();
    std::mt19937 rng(seed);
    {
        // Random bytes after the handshake.
        for (int round = 0; round < 5; ++round) {
            client c(srv, d.path / "certificate");
            std::string junk(1 + rng() % 3000, '\0');
            for (char& ch : junk)
                ch = static_cast<char>(rng());
            boost::system::error_code ec;
            boost::asio::write(c.ce->stream(), boost::asio::buffer(junk), ec);
        }
        // A header line of 600 bytes: the server ends this connection.
        client c2(srv, d.path / "certificate");
        std::string line = "LOGIN " + std::string(600, 'a') + "\n";
        boost::system::error_code ec;
        boost::asio::write(c2.ce->stream(), boost::asio::buffer(line), ec);
        EXPECT_FALSE(ec);
        char byte;
        boost::asio::read(c2.ce->stream(), boost::asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << "the connection stays open";
        // A client that goes away in the middle of a body.
        client c3(srv, d.path / "certificate");
        login_select(c3);
        impl* p = c3.ce.get();
        impl::MsgHdr h;
        h.do_format("COMMIT");
        h.mark_cmd();
        h.do_format(" 1025:0:0");
        h.finish();
        bool sent = false;
        p->do_send_req(make_op<impl::SendHdrOp>([&](auto&, const error_code&) { sent = true; },
                                                std::move(h), 1,
                                                static_cast<unsigned long long>(100000)));
        run_until(c3.ioc, [&] { return sent; });
        std::string part(5000, 'p');
        bool wrote = false;
        p->do_write_str(make_op<impl::SendChkOp>(
            [&](auto&, const error_code&, unsigned long long) { wrote = true; }, part.data(),
            part.size(), false));
        run_until(c3.ioc, [&] { return wrote; });
    }
    // 2,000 idle connections that never send a byte.
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        int fd = tcp_connect(srv.port);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // A normal client is still served correctly.
    client c(srv, d.path / "certificate");
    login_select(c);
    auto r = c.call(c.api.commit(c.ce, T::add_edge_, make_mem_file(chain_body(77)), 0, 0));
    ASSERT_TRUE(r && *r) << error_of(r);
    EXPECT_EQ(r->get().id, 0u);
    EXPECT_EQ(c.line("GET.COMMIT 0"), "OK");
    for (int fd : idle)
        ::close(fd);
    EXPECT_TRUE(srv.running());
}

} // namespace
