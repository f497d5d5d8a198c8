// Our wire bytes against an independent peer (tests/corelib/framing-peer.py, written from the
// byte table with python3's ssl module), in both directions.
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/tls-fixture.hh"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace vorn::test;
using vorn::connection;
using vorn::make_op;

// Byte i is (i * 131 + seed) % 251, so seed 1 starts 1, 132, 12. As 251 is prime, the values
// repeat only every 251 bytes. A 16384-byte chunk is no multiple of that (remainder 69), so chunks
// that are swapped, dropped or sent twice change the result.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// Runs the peer script and gives its port; its exit status is its verdict.
struct python_peer {
    tool_process proc{"python3",
                      {VORN_TEST_SOURCE_DIR "/tests/corelib/framing-peer.py",
                       test_certs::get().cert.string(), test_certs::get().key.string()}};
    unsigned short port = 0;

    // The process is started by the member initializer, before this body runs. The read blocks
    // until the script prints its first line; if it ends without one, or the line is no number,
    // port stays 0 and the test stops at its first assertion.
    python_peer()
    {
        char line[64] = {0};
        if (std::fgets(line, sizeof line, proc.out()))
            port = static_cast<unsigned short>(std::atoi(line));
    }
    // Reads to the end of the output, so it returns only once the peer has closed it. Longer lines
    // arrive in pieces of up to 255 characters and are joined again.
    std::string rest()
    {
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, proc.out()))
            out += buf;
        return out;
    }
    int finish() { return proc.wait(); }
};

// All steps share one connection and run in order, so each must take its reply and any body
// completely before the next begins.
TEST(ConnectionWire, AgainstIndependentPeer)
{
    python_peer peer;
    ASSERT_NE(peer.port, 0);
    boost::asio::io_context ioc;
    auto cctx = client_context();
    auto* c = new impl(ioc.get_executor(), cctx);
    vorn::client_end ce(c);
    c->set_peer_host("localhost");
    bool est = false;
    error_code est_ec;
    // The handshake starts from the connect handler. A failed connect and a finished handshake
    // both set est, which ends the wait below; est_ec tells them apart.
    c->do_connect_cli(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer.port),
                      make_op<impl::ConnOp>([&](auto&, const error_code& ec) {
                          if (ec) {
                              est_ec = ec, est = true;
                              return;
                          }
                          c->do_handshake_cli(make_op<impl::CliHsOp>(
                              [&](auto&, const error_code& e, const connection::msg_hdr_in& h) {
                                  est_ec = e;
                                  est = true;
                                  if (!e) {
                                      EXPECT_TRUE(h.is("x"));
                                      EXPECT_EQ(h.args(), "0:");
                                  }
                              }));
                      }));
    ASSERT_TRUE(run_until(ioc, [&] { return est; }));
    ASSERT_FALSE(est_ec) << est_ec.message();
    EXPECT_EQ(c->recv_state(), impl::ConnStOk);

    // 1. header-only request; a chunked reply with a heartbeat between chunks
    ASSERT_FALSE(send_sync(ioc, c, false, make_hdr("GET.CATALOG"), nullptr));
    auto r = expect_reply(c);
    ASSERT_TRUE(run_until(ioc, [&] { return r->done; }));
    ASSERT_FALSE(r->ec);
    EXPECT_EQ(r->line, "OK");
    EXPECT_EQ(r->info.has_data, 1u);
    EXPECT_EQ(r->info.size, 40000u);
    auto [rec, body] = read_all_sync(ioc, c, 10000);
    EXPECT_FALSE(rec);
    EXPECT_EQ(body, pattern(40000, 1));

    // 2. a 40000-byte piece, a heartbeat, the empty end
    std::string data = pattern(40000, 2);
    // The size given with the header equals what the writes below add up to: 40000 + 0.
    ASSERT_FALSE(send_sync(ioc, c, false, make_hdr("COMMIT", "1027:12:0"), 1, 40000ull));
    EXPECT_EQ(c->out_state(), impl::ReqStOpen);
    r = expect_reply(c);
    auto w = write_sync(ioc, c, data, false);
    EXPECT_FALSE(w.first);
    EXPECT_EQ(w.second, 40000u);
    c->heartbeat_check();
    // Transfers no bytes; the true flag alone ends the body, and the reply is awaited only after
    // it.
    w = write_sync(ioc, c, std::string(), true);
    EXPECT_FALSE(w.first);
    EXPECT_EQ(w.second, 0u);
    ASSERT_TRUE(run_until(ioc, [&] { return r->done; }));
    EXPECT_EQ(r->line, "OK 1001:57:0");
    EXPECT_EQ(c->out_state(), impl::ReqStInit);

    // 3. a piece that ends the body; a short-string reply
    ASSERT_FALSE(send_sync(ioc, c, false, make_hdr("FRAGMENT", "1:2"), 1, 40000ull));
    r = expect_reply(c);
    w = write_sync(ioc, c, data, true);
    EXPECT_EQ(w.second, 40000u);
    ASSERT_TRUE(run_until(ioc, [&] { return r->done; }));
    EXPECT_EQ(r->line, "OK");
    EXPECT_EQ(r->info.str_len, 5u);
    auto str = read_all_sync(ioc, c, 100);
    EXPECT_EQ(str.second, "hello");

    // 4. 16384 then 16385 with the end; an empty short string needs no read
    ASSERT_FALSE(send_sync(ioc, c, false, make_hdr("GET.COMMITS", "7"), 1, 16384ull + 16385));
    r = expect_reply(c);
    EXPECT_EQ(write_sync(ioc, c, data.substr(0, 16384), false).second, 16384u);
    EXPECT_EQ(write_sync(ioc, c, data.substr(0, 16385), true).second, 16385u);
    ASSERT_TRUE(run_until(ioc, [&] { return r->done; }));
    EXPECT_EQ(r->info.has_data, 1u);
    EXPECT_EQ(r->info.str_len, 0u);
    // The incoming side is idle again without a read, unlike step 3, where the five bytes had to
    // be fetched.
    EXPECT_EQ(c->in_state(), impl::ReqStInit);

    // 4b. one full chunk with the end
    ASSERT_FALSE(send_sync(ioc, c, false, make_hdr("COMMIT", "1025:0:0"), 1, 16384ull));
    r = expect_reply(c);
    EXPECT_EQ(write_sync(ioc, c, data.substr(0, 16384), true).second, 16384u);
    ASSERT_TRUE(run_until(ioc, [&] { return r->done; }));
    EXPECT_EQ(r->line, "RETRY 60");

    // 5. a request made during an unfinished exchange waits for its end
    bool sent1 = false, sent2 = false;
    std::shared_ptr<reply> r1, r2;
    // Both requests are queued before the context runs again. The first handler registers r1,
    // which the second one inspects.
    c->do_send_req(make_op<impl::SendHdrOp>(
        [&](auto&, const error_code& ec) {
            EXPECT_FALSE(ec);
            sent1 = true;
            r1 = expect_reply(c);
        },
        make_hdr("GET.STATE"), nullptr));
    c->do_send_req(make_op<impl::SendHdrOp>(
        [&](auto&, const error_code& ec) {
            EXPECT_FALSE(ec);
            EXPECT_TRUE(r1 && r1->done); // written only after the first reply arrived
            sent2 = true;
            r2 = expect_reply(c);
        },
        make_hdr("GET.MODEL"), nullptr));
    // sent2 is tested before r2 is dereferenced, because r2 stays null until the second handler
    // has run.
    ASSERT_TRUE(run_until(ioc, [&] { return sent1 && sent2 && r2->done; }));
    EXPECT_EQ(r1->line, "NO Permission denied.");
    EXPECT_EQ(r2->line, "OK");
    EXPECT_EQ(r2->info.size, 0u);
    // A data reply of size 0 is still read here, giving an empty body and no error.
    auto empty = read_all_sync(ioc, c, 100);
    EXPECT_FALSE(empty.first);
    EXPECT_EQ(empty.second, "");

    // 6. small bodies sent whole with their header
    const std::pair<std::string, const char*> whole[] = {{pattern(700, 3), "OK 1001:58:0"},
                                                         {"", "OK 1001:59:0"}};
    for (const auto& [small, want] : whole) {
        ASSERT_FALSE(
            send_sync(ioc, c, false, make_hdr("COMMIT", "1027:12:0"), 1, make_mem_file(small)));
        // No write follows, so the state is already done after sending, where step 2 was still
        // open; the reply then resets it.
        EXPECT_EQ(c->out_state(), impl::ReqStDone);
        r = expect_reply(c);
        ASSERT_TRUE(run_until(ioc, [&] { return r->done; }));
        EXPECT_EQ(r->line, want);
        EXPECT_EQ(c->out_state(), impl::ReqStInit);
    }

    // Nothing but this line may remain, so extra output from the peer fails too. The output is
    // drained before waiting for the exit status, so the peer cannot block on a full pipe.
    EXPECT_EQ(peer.rest(), "ok\n");
    EXPECT_EQ(peer.finish(), 0);
}

} // namespace
