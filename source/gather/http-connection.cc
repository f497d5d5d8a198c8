// The HTTPS request cycle of one connection: read a request (header and body each within their
// time limits), route it, write its answer, then read the next one on the same connection.
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <boost/beast/http/read.hpp>

namespace vorn {

namespace http = boost::beast::http;

namespace {

// Largest request body the server reads (uploads of data files and catalogs).
constexpr std::uint64_t max_body = 805306368;

} // namespace

void gather_server::PRIV::init_http_handlers()
{
    http_handlers = {
        {"login", &PRIV::handle_http_login},
        {"register", &PRIV::handle_http_register},
        {"chtier", &PRIV::handle_http_chtier},
        {"chstage", &PRIV::handle_http_chstage},
        {"stats", &PRIV::handle_http_stats},
        {"rank", &PRIV::handle_http_rank},
        {"progress", &PRIV::handle_http_progress},
        {"proofread-stats", &PRIV::handle_http_proofread_stats},
        {"catalog", &PRIV::handle_http_catalog},
        {"data", &PRIV::handle_http_data},
        {"pending", &PRIV::handle_http_pending},
    };
}

void gather_server::PRIV::arm_read_limit(HttpConnection& conn,
                                         std::chrono::steady_clock::duration limit)
{
    conn.timer.expires_after(limit);
    conn.timer.async_wait([w = conn.weak_from_this()](const error_code& ec) {
        if (ec)
            return;
        if (auto c = w.lock()) {
            print("error read http: time limit");
            c->close_now();
        }
    });
}

void gather_server::PRIV::read_http_request(HttpConnection& conn)
{
    conn.parser.reset();
    conn.parser.emplace();
    conn.parser->body_limit(max_body);
    conn.args = {};
    conn.spool.reset();
    auto self = conn.shared_from_this();
    arm_read_limit(conn, header_limit);
    http::async_read_header(*conn.ssl_stream, conn.buffer, *conn.parser,
                            [this, self](const error_code& ec, std::size_t) {
                                if (ec) {
                                    self->timer.cancel();
                                    return handle_http_request(*self, ec);
                                }
                                arm_read_limit(*self, body_limit);
                                if (begin_spool(*self))
                                    return read_spooled_body(*self);
                                http::async_read(*self->ssl_stream, self->buffer, *self->parser,
                                                 [this, self](const error_code& e, std::size_t) {
                                                     self->timer.cancel();
                                                     handle_http_request(*self, e);
                                                 });
                            });
}

void gather_server::PRIV::handle_http_request(HttpConnection& conn, error_code ec)
{
    if (ec) {
        if (ec != http::error::end_of_stream)
            print("error read http: ", ec.message());
        sweep_sessions();
        return;
    }
    const auto& req = conn.parser->get();
    // No answer can carry the version of an "HTTP/0.x" request line: such a peer is dropped.
    if (req.version() < 1 || req.version() > 99) {
        print("error read http: unsupported version");
        return;
    }
    std::string_view target(req.target().data(), req.target().size());
    print("uri: ", http::to_string(req.method()), '^', target, '$');
    if (target == "/") {
        auto who = check_token(req);
        const char* where = !who            ? "/login.html"
                            : who->tier > 3 ? "/locked.html"
                            : who->tier < 2 ? "/admin.html"
                                            : "/index.html";
        return write_response(conn, redirect_response(req, where));
    }
    if (target.size() >= 5 && target.substr(0, 5) == "/api/")
        return handle_http_api(conn);
    write_response(conn, handle_http_static(conn));
}

void gather_server::PRIV::handle_http_api(HttpConnection& conn)
{
    const auto& req = conn.parser->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view name = target.substr(5);
    std::size_t slash = name.find('/');
    if (slash != std::string_view::npos) {
        conn.args = name.substr(slash);
        name = name.substr(0, slash);
    }
    auto it = http_handlers.find(std::string(name));
    if (it == http_handlers.end())
        return write_response(conn, server_error_response(req));
    if (auto res = (this->*(it->second))(conn))
        write_response(conn, std::move(res));
}

void gather_server::PRIV::write_response(HttpConnection& conn, std::unique_ptr<HttpResponse> res)
{
    vorn_assert(!conn.res_ptr);
    // An upload's temporary file has been moved into place or is not wanted any more.
    conn.spool.reset();
    conn.res_ptr = std::move(res);
    auto self = conn.shared_from_this();
    conn.res_ptr->async_write(conn, [this, self](error_code ec, std::size_t) {
        if (ec) {
            print("failed to write response: ", ec.message());
            return;
        }
        self->res_ptr.reset();
        read_http_request(*self);
    });
}

// Fixed answers.

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::redirect_response(const http_request& req, std::string_view location)
{
    http::response<http::empty_body> res{http::status::found, req.version()};
    res.set(http::field::server, env->server_id);
    res.set(http::field::location, boost::beast::string_view(location.data(), location.size()));
    res.prepare_payload();
    return std::make_unique<HttpResponseImpl<http::empty_body>>(std::move(res));
}

namespace {

template <class Req>
http::response<http::string_body> page(const Req& req, http::status status,
                                       const std::string& server, std::string_view body)
{
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, server);
    res.set(http::field::content_type, "text/html");
    res.keep_alive(req.keep_alive());
    res.body() = std::string(body);
    res.prepare_payload();
    return res;
}

} // namespace

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::bad_request_response(const http_request& req)
{
    return std::make_unique<HttpResponseImpl<http::string_body>>(
        page(req, http::status::bad_request, env->server_id, gather_http::page_400));
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::not_found_response(const http_request& req)
{
    return std::make_unique<HttpResponseImpl<http::string_body>>(
        page(req, http::status::not_found, env->server_id, gather_http::page_404));
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::server_error_response(const http_request& req)
{
    return std::make_unique<HttpResponseImpl<http::string_body>>(
        page(req, http::status::internal_server_error, env->server_id, gather_http::page_500));
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::unauthorized_response(const http_request& req)
{
    http::response<http::empty_body> res{http::status::unauthorized, req.version()};
    res.set(http::field::server, env->server_id);
    res.set(http::field::www_authenticate, "Bearer realm=\"example\"");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return std::make_unique<HttpResponseImpl<http::empty_body>>(std::move(res));
}

std::unique_ptr<gather_server::PRIV::HttpResponse>
gather_server::PRIV::text_response(const http_request& req, unsigned status, std::string body)
{
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::server, env->server_id);
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return std::make_unique<HttpResponseImpl<http::string_body>>(std::move(res));
}

} // namespace vorn
