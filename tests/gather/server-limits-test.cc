// The server object in this process: a connection that sends nothing is closed when the time
// limit of detection and handshake runs out, also one that stops in the middle of a TLS hello.
// ctest-labels: tsan
#include "gather/server-priv.hh"
#include "vorn-test/server-fixture.hh"

namespace {

using namespace vorn::test;

TEST(GatherLimits, SilentConnectionsAreClosedAfterTheTimeLimit)
{
    data_dir d({{"ann", 2, "annpw"}}, {{"open", 1, ""}});
    auto priv = std::make_shared<vorn::gather_server::PRIV>();
    priv->handshake_limit = std::chrono::milliseconds(300);
    priv->configure(d.path.string());
    std::uint16_t port = free_port();
    std::thread runner([&] { priv->run("127.0.0.1", port); });
    int fds[2] = {-1, -1};
    for (int i = 0; i < 500 && fds[0] < 0; ++i) {
        fds[0] = tcp_connect(port);
        if (fds[0] < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        fds[1] = tcp_connect(port);
        ASSERT_GE(fds[1], 0);
    }
    ASSERT_GE(fds[0], 0);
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
    ::kill(::getpid(), SIGTERM); // caught by the server's stop signal: a forced stop
    runner.join();
}

} // namespace
