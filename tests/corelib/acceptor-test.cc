// The listening acceptor: listen results, accept order, the ready queue, close, re-arming.
#include "vorn-test/tls-fixture.hh"
#include "vorn/acceptor.hh"

#include <filesystem>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vorn::test;
using vorn::Acceptor;
using vorn::make_op;

// Handlers run only while a test drives ioc, so each test decides when results may arrive. The
// member order matters: ioc is built first and destroyed last, after the acceptor and the accepted
// sockets that use it.
struct acc_fixture {
    boost::asio::io_context ioc;
    Acceptor acc{ioc.get_executor()};

    // Listens; gives the op's result, checking that it was not invoked inside do_listen.
    error_code listen()
    {
        std::optional<error_code> res;
        bool returned = false;
        acc.do_listen(make_op<Acceptor::AsyncOp>([&](auto&, const error_code& ec) {
            EXPECT_TRUE(returned) << "invoked inside do_listen";
            res = ec;
        }));
        // Set only after do_listen is back, so a handler called from inside it would still see
        // false.
        returned = true;
        run_until(ioc, [&] { return res.has_value(); });
        // If no result came while the context ran, the caller gets timed_out instead of reading an
        // empty optional.
        return res.value_or(boost::asio::error::timed_out);
    }

    // The three vectors grow together, one entry per completed op. Their position is the order of
    // completion, while the values in order are the numbers that the test gave its ops.
    struct accepted {
        std::vector<int> order;
        std::vector<error_code> ecs;
        std::vector<tcp::socket> socks;
    } got;

    void accept(int index)
    {
        acc.do_accept(
            make_op<Acceptor::AccOp>([this, index](auto&, const error_code& ec, tcp::socket&& s) {
                got.order.push_back(index);
                got.ecs.push_back(ec);
                // The socket is stored for failed ops too, so that the vectors stay aligned; it is
                // then expected to be closed.
                got.socks.push_back(std::move(s));
            }));
    }

    // Returns once the client side is connected. The kernel can complete that from the listen
    // backlog, so the accept op may still be waiting, and callers run the context on until got has
    // grown.
    std::unique_ptr<tcp::socket> connect(const tcp::endpoint& ep)
    {
        auto s = std::make_unique<tcp::socket>(ioc);
        bool done = false;
        s->async_connect(ep, [&](const error_code& ec) {
            EXPECT_FALSE(ec) << ec.message();
            done = true;
        });
        run_until(ioc, [&] { return done; });
        return s;
    }
};

// Port 0 lets the kernel pick a free port, which the tests then read back from the local endpoint.
tcp::endpoint loop4(unsigned short port)
{
    return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Without a host, nothing may be reachable from other machines. Loopback can mean one IPv4 and one
// IPv6 listener, hence at least one endpoint and not an exact count.
TEST(Acceptor, EmptyHostListensOnLoopback)
{
    acc_fixture f;
    f.acc.add_address("", 0);
    EXPECT_FALSE(f.listen());
    auto eps = f.acc.local_endpoints();
    ASSERT_GE(eps.size(), 1u);
    for (const auto& ep : eps) {
        EXPECT_TRUE(ep.address().is_loopback()) << ep;
        EXPECT_NE(ep.port(), 0);
    }
    // Every listener accepts.
    for (std::size_t i = 0; i < eps.size(); ++i) {
        f.accept(static_cast<int>(i));
        auto s = f.connect(eps[i]);
        run_until(f.ioc, [&] { return f.got.order.size() == i + 1; });
        EXPECT_FALSE(f.got.ecs.back());
        EXPECT_TRUE(f.got.socks.back().is_open());
    }
}

TEST(Acceptor, ListenResults)
{
    boost::asio::io_context ioc;
    // This socket is already listening and stays so for the whole test, which makes every later
    // bind to its port fail.
    tcp::acceptor busy(ioc, loop4(0));
    unsigned short port = busy.local_endpoint().port();
    {
        // second of two numeric addresses in use: one listener, success
        acc_fixture f;
        f.acc.add_address("127.0.0.1", 0);
        f.acc.add_address("127.0.0.1", port);
        EXPECT_FALSE(f.listen());
        EXPECT_EQ(f.acc.local_endpoints().size(), 1u);
    }
    {
        // the only address in use: that error
        acc_fixture f;
        f.acc.add_address("127.0.0.1", port);
        EXPECT_EQ(f.listen(), boost::asio::error::address_in_use);
    }
    {
        // nothing queued
        acc_fixture f;
        EXPECT_EQ(f.listen(), boost::asio::error::not_found);
    }
    {
        // a name that cannot be resolved
        acc_fixture f;
        f.acc.add_address("no-such-host.invalid", 0);
        // Only some error is required, since the code for a failed lookup depends on the resolver.
        // The top-level domain "invalid" is reserved and never resolves.
        EXPECT_TRUE(f.listen());
    }
}

// When one name yields several addresses and none can be bound, the result is not_found, whereas a
// single numeric address reports its own error.
TEST(Acceptor, NameWhoseAddressesAreAllInUse)
{
    boost::asio::io_context ioc;
    tcp::resolver res(ioc);
    auto results = res.resolve("localhost", "0");
    std::vector<boost::asio::ip::address> addrs;
    for (const auto& r : results)
        addrs.push_back(r.endpoint().address());
    if (addrs.size() < 2)
        GTEST_SKIP() << "localhost resolves to one address here";
    // Occupy one port on every address.
    std::vector<std::unique_ptr<tcp::acceptor>> busy;
    unsigned short port = 0;
    // The first address gets a port from the kernel and the others must bind the same number.
    // Something else may hold it there, so the search then starts again with a new port, up to 20
    // times.
    for (int attempt = 0; attempt < 20 && busy.size() != addrs.size(); ++attempt) {
        busy.clear();
        port = 0;
        for (const auto& a : addrs) {
            auto b = std::make_unique<tcp::acceptor>(ioc);
            error_code ec;
            b->open(a.is_v4() ? tcp::v4() : tcp::v6(), ec);
            if (a.is_v6())
                b->set_option(boost::asio::ip::v6_only(true), ec);
            b->bind(tcp::endpoint(a, port), ec);
            if (!ec)
                b->listen(10, ec);
            // Leaving early keeps busy shorter than addrs, which is what makes the outer loop try
            // again.
            if (ec)
                break;
            // From here on the port is no longer 0, so the next address asks for exactly this one.
            port = b->local_endpoint().port();
            busy.push_back(std::move(b));
        }
    }
    ASSERT_EQ(busy.size(), addrs.size());
    acc_fixture f;
    f.acc.add_address("localhost", port);
    EXPECT_EQ(f.listen(), boost::asio::error::not_found);
}

// Two queued addresses that both fail give not_found, although each alone would give
// address_in_use.
TEST(Acceptor, TwoNamesBothInUse)
{
    boost::asio::io_context ioc;
    tcp::acceptor busy(ioc, loop4(0));
    unsigned short port = busy.local_endpoint().port();
    acc_fixture f;
    f.acc.add_address("127.0.0.1", port);
    f.acc.add_address("127.0.0.1", port);
    EXPECT_EQ(f.listen(), boost::asio::error::not_found);
    acc_fixture g;
    g.acc.add_address("localhost", port);
    g.acc.add_address("127.0.0.1", port);
    EXPECT_EQ(g.listen(), boost::asio::error::not_found);
}

// An op without any listener fails at once but is still delivered through the context, with a
// closed socket, so callers need only one path for errors.
TEST(Acceptor, AcceptBeforeListenFailsThroughTheExecutor)
{
    acc_fixture f;
    bool returned = false, done = false;
    f.acc.do_accept(make_op<Acceptor::AccOp>([&](auto&, const error_code& ec, tcp::socket&& s) {
        EXPECT_TRUE(returned);
        EXPECT_EQ(ec, boost::asio::error::not_found);
        EXPECT_FALSE(s.is_open());
        done = true;
    }));
    returned = true;
    EXPECT_TRUE(run_until(f.ioc, [&] { return done; }));
}

TEST(Acceptor, OpsAreServedInCallOrder)
{
    acc_fixture f;
    f.acc.add_address("127.0.0.1", 0);
    ASSERT_FALSE(f.listen());
    auto ep = f.acc.local_endpoints().at(0);
    // All three ops wait before the first client exists, so the order of service comes from the op
    // queue alone.
    for (int i = 0; i < 3; ++i)
        f.accept(i);
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(f.connect(ep));
        // Waiting for each op before the next connect fixes the order in which connections arrive;
        // without it, the comparison of endpoints below could mix up clients.
        run_until(f.ioc, [&] { return f.got.order.size() == static_cast<std::size_t>(i) + 1; });
    }
    EXPECT_EQ(f.got.order, (std::vector<int>{0, 1, 2}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(f.got.ecs[i]);
        // each op got the connection made for it
        EXPECT_EQ(f.got.socks[i].remote_endpoint(), clients[i]->local_endpoint());
    }
}

// Two listeners can each accept a connection while only one op waits. The extra connection must be
// kept for the next op and not be dropped.
TEST(Acceptor, SecondConnectionWaitsInTheReadyQueue)
{
    acc_fixture f;
    f.acc.add_address("127.0.0.1", 0);
    // The same address twice is no conflict here, as each port 0 gets a port of its own.
    f.acc.add_address("127.0.0.1", 0);
    ASSERT_FALSE(f.listen());
    auto eps = f.acc.local_endpoints();
    ASSERT_EQ(eps.size(), 2u);
    f.accept(0);
    auto c1 = f.connect(eps[0]);
    auto c2 = f.connect(eps[1]);
    run_until(f.ioc, [&] { return f.got.order.size() == 1; });
    // Let the second accept complete into the ready queue.
    for (int i = 0; i < 100; ++i)
        f.ioc.poll();
    // Both connections are up, yet only the op that was waiting has been served.
    EXPECT_EQ(f.got.order.size(), 1u);
    f.accept(1);
    // A context that ran out of work stays stopped, and poll would then return without running the
    // handler.
    f.ioc.restart();
    f.ioc.poll(); // no new connection is needed
    ASSERT_EQ(f.got.order.size(), 2u);
    EXPECT_FALSE(f.got.ecs[1]);
    EXPECT_EQ(f.got.socks[0].remote_endpoint(), c1->local_endpoint());
    EXPECT_EQ(f.got.socks[1].remote_endpoint(), c2->local_endpoint());
}

TEST(Acceptor, CloseFailsWaitingOpsInOrder)
{
    acc_fixture f;
    f.acc.add_address("127.0.0.1", 0);
    ASSERT_FALSE(f.listen());
    f.accept(0);
    f.accept(1);
    f.acc.close();
    EXPECT_TRUE(f.got.order.empty()); // posted, not invoked inside close
    run_until(f.ioc, [&] { return f.got.order.size() == 2; });
    EXPECT_EQ(f.got.order, (std::vector<int>{0, 1}));
    EXPECT_EQ(f.got.ecs[0], boost::asio::error::operation_aborted);
    EXPECT_EQ(f.got.ecs[1], boost::asio::error::operation_aborted);
    EXPECT_FALSE(f.got.socks[0].is_open());
    // After close, a new op fails as it does before listen, with not_found; operation_aborted is
    // for ops that were waiting at the time.
    f.accept(2);
    run_until(f.ioc, [&] { return f.got.order.size() == 3; });
    EXPECT_EQ(f.got.ecs[2], boost::asio::error::not_found);
    f.ioc.restart();
    // This returns only when no work is left, so an accept that survived the close would hang the
    // test here.
    f.ioc.run(); // the cancelled accepts complete
}

// Out of file descriptors, an accept fails; the acceptor keeps trying and serves the waiting op
// once descriptors are free again.
TEST(Acceptor, RearmsAfterAFailedAccept)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own memory checks need a free descriptor (a pipe) at every check.
    GTEST_SKIP() << "needs every file descriptor taken, which the sanitizers cannot run with";
#endif
    acc_fixture f;
    f.acc.add_address("127.0.0.1", 0);
    ASSERT_FALSE(f.listen());
    // The client needs a descriptor of its own, so it connects before they are used up.
    tcp::socket client(f.ioc);
    client.connect(f.acc.local_endpoints().at(0)); // waits in the listen backlog
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::size_t top = 0;
    // The limit is one more than the highest number allowed: if the highest open descriptor is 11,
    // top becomes 12. The scan's own descriptor is listed too and may leave a gap, which the
    // fillers take.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        top = std::max<std::size_t>(top, std::stoul(e.path().filename().string()) + 1);
    rlimit low = old;
    // Only the soft limit goes down; with the hard limit untouched, the old value can be set again
    // without privileges.
    low.rlim_cur = top;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers; // take every descriptor still free below the limit
    // Each dup takes the lowest free number and returns -1 once none is left below the limit.
    for (int fd; (fd = ::dup(0)) >= 0;)
        fillers.push_back(fd);
    f.accept(0);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Each step waits at most 10 ms, so the loop ends on time even if no handler runs. The accept
    // attempts meanwhile find no descriptor.
    while (std::chrono::steady_clock::now() < until)
        f.ioc.run_one_for(std::chrono::milliseconds(10));
    // Kept for later and not asserted here, as a fatal failure would leave the fillers open and
    // the limit low for the tests that follow.
    bool served_early = !f.got.order.empty();
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(served_early) << "the accept did not run out of descriptors";
    // Nobody connects again and no new op is queued: the same op must get the client that waited
    // in the backlog throughout.
    ASSERT_TRUE(run_until(f.ioc, [&] { return !f.got.order.empty(); }));
    EXPECT_FALSE(f.got.ecs[0]) << f.got.ecs[0].message();
    EXPECT_EQ(f.got.socks[0].remote_endpoint(), client.local_endpoint());
}

} // namespace
