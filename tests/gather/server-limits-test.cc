// The server object in this process, with its limits shortened: a connection that sends nothing
// is closed when the time limit of detection and handshake runs out, also one that stops in the
// middle of a TLS hello; an own-protocol client must log in in time; commit and history bodies
// are bounded one by one, and commit bodies together.
// ctest-labels: tsan
#include "gather/server-priv.hh"
#include "inproc-server.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/server-fixture.hh"

#include <poll.h>

namespace {

using namespace vorn::test;
using T = vorn::delta_type;

// Whether the server closes the client's connection within the bound.
bool closed_by_server(client& c)
{
    pollfd p{c.ce->stream().lowest_layer().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 20000) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
}

std::string chain_of(double y, int n)
{
    std::vector<vorn::node_attr> nodes;
    for (int i = 0; i < n; ++i)
        nodes.push_back(at(i, y, 0));
    return encode(edge({}, {}, std::move(nodes)));
}

TEST(GatherLimits, SilentConnectionsAreClosedAfterTheTimeLimit)
{
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    auto priv = std::make_shared<vorn::gather_server::PRIV>();
    priv->handshake_limit = std::chrono::milliseconds(300);
    inproc_server srv(priv, d.path);
    int fds[2] = {tcp_connect(srv.port), tcp_connect(srv.port)};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    // The second one begins a TLS record and stops.
    const unsigned char partial[] = {22, 3, 1, 0, 200, 1};
    ASSERT_EQ(::write(fds[1], partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    auto t0 = std::chrono::steady_clock::now();
    for (int fd : fds) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 0) << "closed by the server, nothing sent";
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// An own-protocol client that has not logged in when the limit runs out is dropped, also after
// a failed LOGIN; one that has logged in stays however long it is idle.
TEST(GatherLimits, OwnProtocolClientsMustLogInInTime)
{
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    auto priv = std::make_shared<vorn::gather_server::PRIV>();
    priv->login_limit = std::chrono::milliseconds(300);
    inproc_server srv(priv, d.path);
    const fs::path cert = d.path / "certificate";
    client stays(srv.endpoint(), cert);
    ASSERT_EQ(stays.line("LOGIN ann:annpw"), "OK 2:ann gecos");
    client silent(srv.endpoint(), cert);
    client failed(srv.endpoint(), cert);
    ASSERT_EQ(failed.line("LOGIN ann:wrong"), "NO Authentication failure.");
    EXPECT_TRUE(closed_by_server(silent));
    EXPECT_TRUE(closed_by_server(failed));
    // The logged-in client came first, so its limit has run out too.
    EXPECT_EQ(stays.line("GET.STATE"), "NO Not found.");
    EXPECT_EQ(stays.select_loaded("open").substr(0, 3), "OK ");
}

// Bodies over the bound are refused with their bytes dropped as they arrive, whether the header
// says so, says less or says nothing; the connection then goes on with the next request.
TEST(GatherLimits, OversizedBodiesAreRefusedAndTheConnectionGoesOn)
{
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    auto priv = std::make_shared<vorn::gather_server::PRIV>();
    priv->commit_body_cap = 1000;
    priv->history_body_cap = 64;
    inproc_server srv(priv, d.path);
    client c(srv.endpoint(), d.path / "certificate");
    ASSERT_EQ(c.line("LOGIN ann:annpw"), "OK 2:ann gecos");
    ASSERT_EQ(c.select_loaded("open").substr(0, 3), "OK ");
    const std::string big(70000, 'b');
    struct {
        const char* what;
        std::optional<std::uint64_t> announced;
    } cases[] = {{"announced", big.size()}, {"announced less", 100}, {"size left open", 0}};
    for (const auto& k : cases) {
        c.send_line("COMMIT 1025:0:0", k.announced);
        c.send_body(big, true);
        EXPECT_EQ(c.reply().first, "ERR body too large") << k.what;
        EXPECT_EQ(priv->commit_budget->in_use(), 0u) << k.what;
    }
    EXPECT_EQ(c.line("GET.COMMITS 1", big), "ERR body too large");
    EXPECT_EQ(c.line("COMMIT 1025:0:0", chain_of(0, 2)), "OK 1:0:0");
    EXPECT_EQ(c.raw("GET.COMMITS 1", history_body(0, {})).first, "OK");
    EXPECT_EQ(priv->commit_budget->in_use(), 0u);
}

// With room for one of two commit bodies, the second is not read until the first is done; then
// both are stored.
TEST(GatherLimits, CommitBodiesWaitForRoom)
{
    data_dir d({{"ann", 2, "annpw"}, {"bob", 2, "bobpw"}}, {{"open", 1, ""}});
    const std::string first = chain_of(0, 3000), second = chain_of(100, 3000);
    auto priv = std::make_shared<vorn::gather_server::PRIV>();
    priv->commit_budget = std::make_shared<vorn::body_budget>(first.size() + second.size() - 1);
    inproc_server srv(priv, d.path);
    const fs::path cert = d.path / "certificate";
    client a(srv.endpoint(), cert);
    client b(srv.endpoint(), cert);
    ASSERT_EQ(a.line("LOGIN ann:annpw").substr(0, 3), "OK ");
    ASSERT_EQ(b.line("LOGIN bob:bobpw").substr(0, 3), "OK ");
    ASSERT_EQ(a.select_loaded("open").substr(0, 3), "OK ");
    ASSERT_EQ(b.select_loaded("open").substr(0, 3), "OK ");

    // The first commit's body is under way: its room is taken.
    a.send_line("COMMIT 1025:0:0", first.size());
    a.send_body(first.substr(0, first.size() / 2), false);
    ASSERT_TRUE(run_until(a.ioc, [&] { return priv->commit_budget->in_use() == first.size(); }));
    // The second one waits for it.
    std::optional<vorn::likely<vorn::trace_api::commit_result>> got;
    b.api.commit(b.ce, T::add_edge_, make_mem_file(second), 0, 0)
        .async_wait(b.ioc.get_executor(), [&](vorn::likely<vorn::trace_api::commit_result>&& l) {
            got.emplace(std::move(l));
        });
    ASSERT_TRUE(run_until(b.ioc, [&] { return priv->commit_budget->waiting() == 1; }));
    EXPECT_FALSE(got.has_value());

    a.send_body(first.substr(first.size() / 2), true);
    EXPECT_EQ(a.reply().first, "OK 1:0:0");
    ASSERT_TRUE(run_until(b.ioc, [&] { return got.has_value(); }));
    ASSERT_TRUE(*got) << error_of(got);
    EXPECT_EQ(got->get().id, 1u);
    EXPECT_EQ(got->get().nid0, 3001u);
    EXPECT_EQ(priv->commit_budget->in_use(), 0u);
}

} // namespace
