// The server object in this process, with its limits shortened: a connection that sends nothing
// is closed when the time limit of detection and handshake runs out, also one that stops in the
// middle of a TLS hello; an own-protocol client must log in in time.
// ctest-labels: tsan
#include "inproc-server.hh"
#include "server-fixture.hh"

#include <poll.h>

namespace {

using namespace vorn::test;

// Whether the server closes the client's connection within the bound.
bool closed_by_server(client& c)
{
    pollfd p{c.ce->stream().lowest_layer().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 20000) == 1 && (p.revents & (POLLRDHUP | POLLHUP));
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

} // namespace
