// The front door: the accept loop, TLS detection on the first bytes, the redirect of plain HTTP,
// the TLS handshake, the choice by ALPN and the hand-off to an own-protocol session.
#include "gather/server-priv.hh"
#include "vorn/print.hh"

#include <boost/beast/core/detect_ssl.hpp>
#include <cstring>

namespace vorn {

namespace http = boost::beast::http;

namespace {

constexpr unsigned char vorn_proto[] = {'v', 'o', 'r', 'n', '/', '1', '.', '1'};
constexpr unsigned char http_proto[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

} // namespace

void gather_server::PRIV::HttpConnection::close_now()
{
    boost::system::error_code ignored;
    if (ssl_stream)
        ssl_stream->lowest_layer().close(ignored);
    else
        socket.close(ignored);
}

int gather_server::PRIV::select_alpn(SSL*, const unsigned char** out, unsigned char* outlen,
                                     const unsigned char* in, unsigned int inlen, void*)
{
    for (unsigned pos = 0; pos < inlen;) {
        unsigned len = in[pos];
        if (pos + 1 + len > inlen)
            break; // a malformed list: nothing past its end is looked at
        const unsigned char* name = in + pos + 1;
        if (len == 8 &&
            (std::memcmp(name, vorn_proto, 8) == 0 || std::memcmp(name, http_proto, 8) == 0)) {
            *out = name;
            *outlen = 8;
            return SSL_TLSEXT_ERR_OK;
        }
        pos += len + 1;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

void gather_server::PRIV::do_accept()
{
    acceptor.do_accept(make_op<Acceptor::AccOp>(
        [this](auto&, const error_code& ec, tcp::socket&& s) { on_accept(ec, std::move(s)); }));
}

void gather_server::PRIV::on_accept(const error_code& ec, tcp::socket&& socket)
{
    if (ec) {
        print("accept err: ", ec.message());
        // The acceptor rides out transient failures itself (and backs off when descriptors run
        // out); only the close of a stop ends the loop.
        if (ec != boost::asio::error::operation_aborted && stop.stop_state.load() == 0)
            do_accept();
        return;
    }
    do_handshake(std::move(socket));
    if (stop.stop_state.load() == 0)
        do_accept();
}

void gather_server::PRIV::do_handshake(tcp::socket&& socket)
{
    // Answers are written in several pieces (headers, body, TLS records): with Nagle's algorithm
    // the last piece waits for the client's delayed acknowledgement, tens of milliseconds per
    // answer.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<HttpConnection>(std::move(socket));
    conn->timer.expires_after(handshake_limit);
    conn->timer.async_wait([w = std::weak_ptr<HttpConnection>(conn)](const error_code& ec) {
        if (ec)
            return;
        if (auto c = w.lock()) {
            print(1, "handshake err: time limit");
            c->close_now();
        }
    });
    boost::beast::async_detect_ssl(
        conn->socket, conn->buffer, [this, conn](error_code ec, bool is_tls) mutable {
            if (ec) {
                print(1, "ssl detection err: ", ec.message());
                conn->timer.cancel();
                return;
            }
            if (!is_tls)
                return redirect_to_ssl(*conn);
            conn->ssl_stream.reset();
            conn->ssl_stream.emplace(std::move(conn->socket), ssl_ctx);
            conn->ssl_stream->async_handshake(
                boost::asio::ssl::stream_base::server, conn->buffer.data(),
                [this, conn](const error_code& e, std::size_t used) mutable {
                    if (e) {
                        print(1, "handshake err: ", e.message());
                        conn->timer.cancel();
                        return;
                    }
                    if (used != conn->buffer.size()) {
                        print(1, "handshake err: ", "lost buffer");
                        conn->timer.cancel();
                        return;
                    }
                    conn->buffer.consume(conn->buffer.size());
                    const unsigned char* sel = nullptr;
                    unsigned len = 0;
                    SSL_get0_alpn_selected(conn->ssl_stream->native_handle(), &sel, &len);
                    if (sel && len == 8 && std::memcmp(sel, vorn_proto, 8) == 0)
                        return start_session(std::move(conn));
                    // The handshake's limit ends here; each request has limits of its own.
                    conn->timer.cancel();
                    read_http_request(*conn);
                });
        });
}

void gather_server::PRIV::start_session(std::shared_ptr<HttpConnection> conn)
{
    conn->timer.cancel();
    auto session = std::make_shared<Session>();
    session->peer = conn->peer;
    std::shared_ptr<ssl_stream_type> stream(conn, &*conn->ssl_stream);
    sweep_sessions();
    sessions.push_back(session);
    // A client that has not logged in when the limit runs out is dropped; one that has stays as
    // long as it likes (its heartbeats keep the connection up).
    conn->timer.expires_after(login_limit);
    conn->timer.async_wait([wc = std::weak_ptr<HttpConnection>(conn),
                            ws = std::weak_ptr<Session>(session)](const error_code& ec) {
        if (ec)
            return;
        auto s = ws.lock();
        auto c = wc.lock();
        if (s && c && s->user.empty()) {
            print(1, "session err: no login in time");
            c->close_now();
        }
    });
    server_end end(new connection::impl(std::move(stream), true));
    recv_request(*session, std::move(end));
}

void gather_server::PRIV::redirect_to_ssl(HttpConnection& conn)
{
    conn.parser.reset();
    conn.parser.emplace();
    auto self = conn.shared_from_this();
    http::async_read(
        conn.socket, conn.buffer, *conn.parser, [this, self](const error_code& ec, std::size_t) {
            if (ec == http::error::end_of_stream) {
                self->timer.cancel();
                return;
            }
            if (ec) {
                print("error read http: ", ec.message());
                self->timer.cancel();
                return;
            }
            auto& req = self->parser->get();
            std::string location = "https://";
            auto host = req.find(http::field::host);
            if (host != req.end())
                location += std::string(host->value());
            location += "/";
            self->redirect_res.reset();
            auto& res = self->redirect_res.emplace(http::status::moved_permanently, req.version());
            res.set(http::field::server, env->server_id);
            res.set(http::field::location, location);
            res.prepare_payload();
            http::async_write(self->socket, res, [self](const error_code& e, std::size_t) {
                if (e)
                    print("failed to write response: ", e.message());
                self->timer.cancel();
            });
        });
}

} // namespace vorn
