// ctest-labels: tsan
// Client establishment: connect, the TLS handshake with its peer checks and ALPN, and the
// heartbeat of an idle client.
#include "vorn-test/tls-fixture.hh"
#include "vorn/tls-client.hh"

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace vorn::test;
using vorn::client_end;
using vorn::connection;
using vorn::make_op;

// done is what the helpers wait for; hdr is filled by the handshake only.
struct result {
    bool done = false;
    error_code ec;
    std::string hdr;
};

// Runs the context until the handler has reported. The handler writes to the local r by reference,
// so the wait has to come before the return.
result connect_once(loopback& lb, impl* c, const tcp::endpoint& ep)
{
    result r;
    c->do_connect_cli(ep, make_op<impl::ConnOp>([&](auto&, const error_code& ec) {
                          r.ec = ec;
                          r.done = true;
                      }));
    run_until(lb.ioc, [&] { return r.done; });
    return r;
}

result handshake_once(loopback& lb, impl* c)
{
    result r;
    c->do_handshake_cli(
        make_op<impl::CliHsOp>([&](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
            r.ec = ec;
            // Taken on failure as well, though the test compares it only after a successful
            // handshake.
            r.hdr = std::string(h.line());
            r.done = true;
        }));
    run_until(lb.ioc, [&] { return r.done; });
    return r;
}

// The server side of one handshake attempt, with the given context.
void serve_one(loopback& lb, ssl::context& ctx, std::shared_ptr<stream_type>& keep)
{
    // Only queues the accept: it and the handshake proceed when the caller runs lb.ioc. The
    // handlers hold the stream while they are pending, and keep holds it afterwards; otherwise it
    // would be destroyed, and its socket closed, once the handshake handler is gone.
    keep = std::make_shared<stream_type>(lb.ioc, ctx);
    lb.acc.async_accept(keep->lowest_layer(), [s = keep](const error_code& ec) {
        if (!ec)
            s->async_handshake(ssl::stream_base::server, [s](const error_code&) {});
    });
}

TEST(ConnectionSetup, FailedConnectLeavesTheConnectionUsable)
{
    loopback lb;
    tcp::endpoint closed;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
        // nothing listens there and the connect is refused.
        tcp::acceptor tmp(lb.ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        closed = tmp.local_endpoint();
    }
    auto* c = new impl(lb.ioc.get_executor(), lb.cctx);
    client_end ce(c);
    auto r = connect_once(lb, c, closed);
    EXPECT_EQ(r.ec, boost::asio::error::connection_refused);
    // The refusal leaves the state from before the connect, which lets the same object try again
    // below.
    EXPECT_EQ(c->send_state(), impl::ConnStPreCon);
    std::shared_ptr<stream_type> srv;
    serve_one(lb, lb.sctx, srv);
    r = connect_once(lb, c, lb.endpoint());
    EXPECT_FALSE(r.ec) << r.ec.message();
    // A connect moves only the send side on; the receive side stays where it was until the
    // handshake.
    EXPECT_EQ(c->send_state(), impl::ConnStPreHs);
    EXPECT_EQ(c->recv_state(), impl::ConnStPreCon);
    // No loop may hold a reference between the connect and the handshake.
    EXPECT_EQ(c->refs_word() & impl::RefsLoops, 0u);
}

TEST(ConnectionSetup, HandshakeChecksThePeerAndTheProtocol)
{
    loopback lb;
    const std::string cert = test_certs::get().cert.string();
    // For the row in which the server selects no protocol.
    auto no_alpn = server_context(false);
    // How the client's context gets the platform's store: at once, or deferred and read by the
    // handshake that needs it, ahead of it, or on another thread while it runs.
    enum class store { at_once, on_demand, ahead, beside };
    struct row {
        const char* name;
        std::string ca_file;  // extra trust anchors of the client
        const char* env_cert; // SSL_CERT_FILE for the default store, or null
        // The name the certificate is checked against. The TCP connection goes to lb.endpoint() in
        // every row, so the name is never looked up.
        std::string host;
        bool alpn;
        // "no_protocol_option" is compared as an error code; other non-empty texts need only occur
        // within the message.
        std::string expect; // error message, or "" for success
        // The exact stderr output of the handshake; empty where the certificate check fails, as
        // nothing is printed then.
        const char* alpn_line;
        store platform = store::at_once;
    };
    const row rows[] = {
        {"trusted by client.certificate", cert, nullptr, "localhost", true, "", "alpn: 8\n"},
        {"trusted by SSL_CERT_FILE", "", cert.c_str(), "localhost", true, "", "alpn: 8\n"},
        {"IP address in the certificate", cert, nullptr, "127.0.0.1", true, "", "alpn: 8\n"},
        {"untrusted chain", "", nullptr, "localhost", true, "certificate verify failed", ""},
        {"wrong host name", cert, nullptr, "example.org", true, "certificate verify failed", ""},
        {"no protocol selected", cert, nullptr, "localhost", false, "no_protocol_option",
         "alpn: 0\n"},
        {"deferred, trusted by client.certificate", cert, nullptr, "localhost", true, "",
         "alpn: 8\n", store::on_demand},
        {"deferred, SSL_CERT_FILE read by the handshake", "", cert.c_str(), "localhost", true, "",
         "alpn: 8\n", store::on_demand},
        {"deferred, SSL_CERT_FILE read ahead", "", cert.c_str(), "localhost", true, "", "alpn: 8\n",
         store::ahead},
        {"deferred, SSL_CERT_FILE read beside the handshake", "", cert.c_str(), "localhost", true,
         "", "alpn: 8\n", store::beside},
        {"deferred, untrusted chain", "", nullptr, "localhost", true, "certificate verify failed",
         "", store::on_demand},
        {"deferred, wrong host name", "", cert.c_str(), "example.org", true,
         "certificate verify failed", "", store::beside},
    };
    for (const auto& r : rows) {
        // Set in every row, before the context is made, so that no row inherits the file of the
        // one before; the final 1 allows the overwrite. The path that does not exist keeps the
        // default certificate file out, leaving only what the row itself names.
        if (r.env_cert)
            ::setenv("SSL_CERT_FILE", r.env_cert, 1);
        else
            ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
        // Stays empty for at_once. The on_demand rows obtain the function but never call it, so
        // the handshake has to do the reading itself.
        std::function<void()> read_platform;
        auto cctx = r.platform == store::at_once
                        ? vorn::make_client_tls_context(r.ca_file)
                        : vorn::make_client_tls_context_without_platform(r.ca_file);
        if (r.platform != store::at_once)
            read_platform = vorn::defer_platform_trust(cctx);
        if (r.platform == store::ahead)
            read_platform();
        // Started before the handshake, so the reading may end before it or overlap it; the
        // expected outcome is the same either way.
        std::thread beside;
        if (r.platform == store::beside)
            beside = std::thread(read_platform);
        std::shared_ptr<stream_type> srv;
        serve_one(lb, r.alpn ? lb.sctx : no_alpn, srv);
        auto* c = new impl(lb.ioc.get_executor(), cctx);
        client_end ce(c);
        // Must come before the handshake, which checks the certificate against this name.
        c->set_peer_host(r.host);
        ASSERT_FALSE(connect_once(lb, c, lb.endpoint()).ec) << r.name;
        // Begins after the connect, so that only the handshake's output is compared.
        testing::internal::CaptureStderr();
        auto h = handshake_once(lb, c);
        std::string err = testing::internal::GetCapturedStderr();
        // Only the beside rows have a thread; join on an empty one would throw.
        if (beside.joinable())
            beside.join();
        EXPECT_EQ(err, r.alpn_line) << r.name;
        if (r.expect.empty()) {
            EXPECT_FALSE(h.ec) << r.name << ": " << h.ec.message();
            EXPECT_EQ(h.hdr, "x 0:");
            EXPECT_EQ(c->send_state(), impl::ConnStOk);
            EXPECT_EQ(c->recv_state(), impl::ConnStOk);
            // Success leaves the heartbeat timer running, while the send and receive loops must be
            // idle after either outcome, as checked at the end of the row.
            EXPECT_TRUE(c->refs_word() & impl::RefsTimerLoop);
        } else if (r.expect == "no_protocol_option") {
            EXPECT_EQ(h.ec, boost::asio::error::no_protocol_option) << r.name;
            EXPECT_EQ(c->send_state(), impl::ConnStErr);
            EXPECT_EQ(c->recv_state(), impl::ConnStErr);
        } else {
            EXPECT_NE(h.ec.message().find(r.expect), std::string::npos)
                << r.name << ": " << h.ec.message();
            EXPECT_EQ(c->send_state(), impl::ConnStErr);
        }
        EXPECT_EQ(c->refs_word() & (impl::RefsSendLoop | impl::RefsRecvLoop), 0u);
    }
    ::unsetenv("SSL_CERT_FILE");
}

TEST(ConnectionSetup, MissingCertificateFileIsAClearError)
{
    try {
        vorn::make_client_tls_context("/nonexistent/ca.pem");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message has to name the file, so a wrong path can be found from the error alone.
        EXPECT_NE(std::string(e.what()).find("cannot load certificates from /nonexistent/ca.pem"),
                  std::string::npos)
            << e.what();
    }
}

// An idle client sends one line feed per period; the server skips it; after a failure the
// timer stops and nothing is left running.
TEST(ConnectionSetup, HeartbeatOfAnIdleClient)
{
    loopback lb;
    // A period of 40 ms gives about 7 heartbeats in the 300 ms window below; the limits of 3 and 9
    // leave room for a slow machine.
    auto [ce, raw] = lb.connect("localhost", std::chrono::milliseconds(40));
    vorn::server_end se(new impl(raw, true));
    bool invoked = false;
    // This receive stays pending throughout: a heartbeat is no request and must not complete it.
    // An error would leave invoked false.
    se->do_recv_req(make_op<impl::RecvHdrOp>(
        [&](auto&, const error_code& ec, const connection::msg_hdr_in&) { invoked = !ec; }));
    testing::internal::CaptureStderr();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Short waits let the loop look at the clock even when no handler is ready.
    while (std::chrono::steady_clock::now() < until)
        lb.ioc.run_one_for(std::chrono::milliseconds(10));
    std::string err = testing::internal::GetCapturedStderr();
    auto count = [&](const std::string& w) {
        std::size_t n = 0;
        for (auto p = err.find(w); p != std::string::npos; p = err.find(w, p + 1))
            ++n;
        return n;
    };
    EXPECT_GE(count("heartbeat\n"), 3u);
    EXPECT_LE(count("heartbeat\n"), 9u);
    // The window may close between a heartbeat's write and the server's read of it.
    EXPECT_LE(count("empty line\n"), count("heartbeat\n"));
    // One heartbeat may still be unread: 7 sent and 6 skipped passes, 7 and 5 does not.
    EXPECT_GE(count("empty line\n") + 1, count("heartbeat\n"));
    EXPECT_FALSE(invoked);
    // The server goes away: the client's next heartbeat fails and its timer stops.
    se.reset();
    raw->lowest_layer().close();
    raw.reset();
    // The failure is noticed only when the next heartbeat is written, so this waits for the
    // timer's bit to clear.
    run_until(lb.ioc, [&] { return !(ce->refs_word() & impl::RefsTimerLoop); });
    EXPECT_EQ(ce->send_state(), impl::ConnStErr);
    ce.reset();
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this.
    lb.ioc.restart();
    lb.ioc.run_for(std::chrono::seconds(5));
    // run_for ends early when no work is left and marks the context stopped; running into the 5
    // seconds would leave it unstopped and show a leftover handler or timer.
    EXPECT_TRUE(lb.ioc.stopped());
}

} // namespace

namespace {

// A heartbeat goes out only while the send side is idle.
TEST(ConnectionSetup, NoHeartbeatWhileAWriteIsInFlight)
{
    loopback lb;
    auto [ce, raw] = lb.connect();
    impl* c = ce.get();
    bool sent = false;
    testing::internal::CaptureStderr();
    c->do_send_req(make_op<impl::SendHdrOp>([&](auto&, const error_code&) { sent = true; },
                                            make_hdr("GET.STATE"), nullptr));
    // Called directly instead of waiting for the timer, and before the context runs again, so the
    // header's completion cannot have been handled yet.
    c->heartbeat_check(); // the header is being written
    run_until(lb.ioc, [&] { return sent; });
    std::string during = testing::internal::GetCapturedStderr();
    EXPECT_EQ(during.find("heartbeat"), std::string::npos);
    testing::internal::CaptureStderr();
    c->heartbeat_check(); // idle now
    // A heartbeat has no handler to wait for, so the end of the send loop stands for its
    // completion.
    run_until(lb.ioc, [&] { return !(c->refs_word() & impl::RefsSendLoop); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "heartbeat\n");
    char buf[64];
    // Blocks until all 14 bytes are there: 10 for the line with its line feed, 3 for the header's
    // end and 1 for the heartbeat, which must come last.
    std::size_t n = boost::asio::read(*raw, boost::asio::buffer(buf, 14));
    EXPECT_EQ(std::string(buf, n), "GET.STATE\n" + std::string("\xCC\0\0", 3) + "\n");
}

} // namespace
