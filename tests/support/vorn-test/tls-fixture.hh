// Test fixtures for TLS over loopback: the contexts of tls-certs.hh, an established connection
// pair, and blocking calls on our end of it.
#pragma once

#include "vorn-test/run-until.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/detail/connection.hh"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using impl = connection::impl;
using stream_type = impl::stream_type;

// A listening socket on 127.0.0.1 and the contexts of both ends.
struct loopback {
    boost::asio::io_context ioc;
    ssl::context sctx = server_context();
    ssl::context cctx = client_context();
    tcp::acceptor acc{ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};

    tcp::endpoint endpoint() const { return acc.local_endpoint(); }

    // An established client connection and the raw TLS stream of its server end.
    std::pair<client_end, std::shared_ptr<stream_type>>
    connect(const std::string& host = "localhost",
            std::chrono::steady_clock::duration beat = std::chrono::seconds(96))
    {
        auto* c = new impl(ioc.get_executor(), cctx);
        client_end ce(c);
        c->set_peer_host(host);
        c->set_heartbeat_interval(beat);
        auto srv = std::make_shared<stream_type>(ioc, sctx);
        bool cli_done = false, srv_done = false;
        error_code cli_ec, srv_ec;
        acc.async_accept(srv->lowest_layer(), [&](const error_code& ec) {
            if (ec) {
                srv_ec = ec, srv_done = true;
                return;
            }
            srv->async_handshake(ssl::stream_base::server, [&](const error_code& e) {
                srv_ec = e;
                srv_done = true;
            });
        });
        c->do_connect_cli(endpoint(), make_op<impl::ConnOp>([&, c](auto&, const error_code& ec) {
                              if (ec) {
                                  cli_ec = ec, cli_done = true;
                                  return;
                              }
                              c->do_handshake_cli(make_op<impl::CliHsOp>(
                                  [&](auto&, const error_code& e, const connection::msg_hdr_in&) {
                                      cli_ec = e;
                                      cli_done = true;
                                  }));
                          }));
        run_until(ioc, [&] { return cli_done && srv_done; });
        EXPECT_FALSE(cli_ec) << cli_ec.message();
        EXPECT_FALSE(srv_ec) << srv_ec.message();
        return {std::move(ce), std::move(srv)};
    }

    // A raw client TLS stream (offering "vorn/1.1") and our server end of it.
    std::pair<std::shared_ptr<stream_type>, server_end> connect_raw_client()
    {
        auto cli = std::make_shared<stream_type>(ioc, cctx);
        static const unsigned char protos[] = {8, 'v', 'o', 'r', 'n', '/', '1', '.', '1'};
        SSL_set_alpn_protos(cli->native_handle(), protos, sizeof protos);
        SSL_set_tlsext_host_name(cli->native_handle(), "localhost");
        auto srv = std::make_shared<stream_type>(ioc, sctx);
        int done = 0;
        acc.async_accept(srv->lowest_layer(), [&](const error_code& ec) {
            EXPECT_FALSE(ec);
            srv->async_handshake(ssl::stream_base::server, [&](const error_code& e) {
                EXPECT_FALSE(e) << e.message();
                ++done;
            });
        });
        cli->lowest_layer().async_connect(endpoint(), [&](const error_code& ec) {
            EXPECT_FALSE(ec);
            cli->async_handshake(ssl::stream_base::client, [&](const error_code& e) {
                EXPECT_FALSE(e) << e.message();
                ++done;
            });
        });
        run_until(ioc, [&] { return done == 2; });
        return {cli, server_end(new impl(std::move(srv), true))};
    }

    // The same with our own connection on the server end too.
    std::pair<client_end, server_end> connect_pair()
    {
        auto [ce, srv] = connect();
        return {std::move(ce), server_end(new impl(std::move(srv), true))};
    }
};

// Blocking helpers for tests: each submits one op and runs the context until it completes.
struct reply {
    bool done = false;
    error_code ec;
    std::string line;
    impl::recv_info info;
};

inline std::shared_ptr<reply> expect_reply(impl* c)
{
    auto r = std::make_shared<reply>();
    c->do_recv_res(make_op<impl::RecvHdrOp>(
        [r, c](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
            r->ec = ec;
            r->line = std::string(h.line());
            r->info = c->last_info();
            r->done = true;
        }));
    return r;
}

// Sends a header (a request, or with server a response) and waits until it is written.
template <class... A>
error_code send_sync(boost::asio::io_context& ioc, impl* c, bool server, A&&... ctor_args)
{
    bool done = false;
    error_code res;
    auto op = make_op<impl::SendHdrOp>(
        [&](auto&, const error_code& ec) {
            res = ec;
            done = true;
        },
        std::forward<A>(ctor_args)...);
    if (server)
        c->do_send_res(std::move(op));
    else
        c->do_send_req(std::move(op));
    run_until(ioc, [&] { return done; });
    return res;
}

// Writes one body piece and waits for its completion; gives the error and the bytes written.
inline std::pair<error_code, std::uint64_t> write_sync(boost::asio::io_context& ioc, impl* c,
                                                       const std::string& data, bool last)
{
    bool done = false;
    std::pair<error_code, std::uint64_t> res;
    c->do_write_str(make_op<impl::SendChkOp>(
        [&](auto&, const error_code& ec, unsigned long long n) {
            res = {ec, n};
            done = true;
        },
        data.data(), data.size(), last));
    run_until(ioc, [&] { return done; });
    return res;
}

// Reads the current message's data in reads of `room` bytes until its end.
inline std::pair<error_code, std::string> read_all_sync(boost::asio::io_context& ioc, impl* c,
                                                        std::size_t room)
{
    std::string out;
    std::vector<char> buf(room);
    for (;;) {
        bool done = false;
        error_code res;
        c->do_read_str(make_op<impl::ReadStrOp>(
            [&](impl::ReadStrOp&, const error_code& ec, unsigned long long n) {
                out.append(buf.data(), n);
                res = ec;
                done = true;
            },
            buf.data(), buf.size()));
        if (!run_until(ioc, [&] { return done; }))
            return {boost::asio::error::timed_out, out};
        if (res == boost::asio::error::eof)
            return {error_code(), out};
        if (res)
            return {res, out};
    }
}

// A header built the way the client calls build them.
inline impl::MsgHdr make_hdr(const std::string& cmd, const std::string& args = {})
{
    impl::MsgHdr h;
    h.do_format(cmd);
    h.mark_cmd();
    if (!args.empty()) {
        h.put(' ');
        h.do_format(args);
    }
    h.finish();
    return h;
}

} // namespace vorn::test
