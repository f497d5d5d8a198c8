// The HTTPS request cycle of one connection: read a request's header, settle from it who sends
// the request and how large a body may be, read the body (header and body each within their
// time limits), route the request, write its answer, then read the next one on the same
// connection. A body that is refused is never read: its answer ends the connection.
#include "gather/http-response.hh"
#include "gather/http-util.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <boost/beast/http/read.hpp>
#include <tuple>
#include <utility>

namespace vorn {

namespace http = boost::beast::http;

namespace {

// Largest request body the server reads (uploads of data files and catalogs, which go to a file
// as they arrive).
constexpr std::uint64_t max_body = 805306368;
// Largest body held in memory: a log-in or a registration, and any other request.
constexpr std::uint64_t max_account_body = 64 << 10;
constexpr std::uint64_t max_small_body = 1 << 20;
// After a refused body: how long the connection waits for the peer to take in the answer and
// close its end.
constexpr auto refused_linger = std::chrono::seconds(2);

// The API name of a target under "/api/", else empty.
std::string_view api_name(std::string_view target)
{
    if (target.substr(0, 5) != "/api/")
        return {};
    target.remove_prefix(5);
    return target.substr(0, target.find('/'));
}

// Whether a peer can be answered at all: no answer can carry the version of an "HTTP/0.x"
// request line.
template <class Req>
bool answerable(const Req& req)
{
    return req.version() >= 1 && req.version() <= 99;
}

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
    conn.read_deadline = std::chrono::steady_clock::now() + limit;
    if (!conn.read_timer_set || conn.read_deadline < conn.read_timer.expiry())
        wait_read_limit(conn);
}

void gather_server::PRIV::end_read_limit(HttpConnection& conn)
{
    conn.read_deadline = std::chrono::steady_clock::time_point::max();
}

void gather_server::PRIV::wait_read_limit(HttpConnection& conn)
{
    // Setting the time cancels a wait still pending; its handler then ends at once, and this
    // wait is the one that counts.
    conn.read_timer.expires_at(conn.read_deadline);
    conn.read_timer_set = true;
    conn.read_timer.async_wait([w = conn.weak_from_this()](const error_code& ec) {
        auto c = w.lock();
        if (ec || !c)
            return;
        c->read_timer_set = false;
        if (c->read_deadline == std::chrono::steady_clock::time_point::max())
            return;
        if (std::chrono::steady_clock::now() < c->read_deadline)
            return wait_read_limit(*c);
        print("error read http: time limit");
        c->close_now();
    });
}

void gather_server::PRIV::read_http_request(HttpConnection& conn)
{
    conn.parser.reset();
    conn.arena.clear();
    conn.parser.emplace(std::piecewise_construct, std::make_tuple(),
                        std::make_tuple(request_allocator(&conn.arena)));
    // The header is refused at once when its declared length exceeds the largest upload; the
    // smaller limits of other requests are set once the header shows what it is.
    conn.parser->body_limit(max_body);
    conn.args = {};
    conn.spool.reset();
    conn.who.reset();
    auto self = conn.shared_from_this();
    arm_read_limit(conn, header_limit);
    http::async_read_header(*conn.ssl_stream, conn.buffer, *conn.parser,
                            [this, self](const error_code& ec, std::size_t) {
                                if (ec) {
                                    end_read_limit(*self);
                                    return handle_http_request(*self, ec);
                                }
                                on_http_header(*self);
                            });
}

void gather_server::PRIV::on_http_header(HttpConnection& conn)
{
    const auto& req = conn.parser->get();
    if (!answerable(req)) {
        end_read_limit(conn);
        print("error read http: unsupported version");
        return;
    }
    std::string_view target(req.target().data(), req.target().size());
    std::string_view api = api_name(target);
    bool upload = is_upload(req);
    // A request without a body reads nothing more: its header's time limit ends here.
    // Otherwise the body gets its own limit.
    if (!upload && conn.parser->is_done())
        end_read_limit(conn);
    else
        arm_read_limit(conn, body_limit);
    if (!upload) {
        // Bodies other than uploads are held in memory: a small one is read, a larger one is
        // refused before any of it is read.
        std::uint64_t cap = api == "login" || api == "register" ? max_account_body : max_small_body;
        if (auto declared = conn.parser->content_length(); declared && *declared > cap)
            return write_response(conn, too_large_response(req));
        conn.parser->body_limit(cap);
    }
    // Who sends an API request is settled from its header, so that nothing of an upload is
    // stored for a sender without the right to it. Logging in and registering act for nobody.
    if (api.empty() || api == "login" || api == "register" || !http_handlers.count(api))
        return after_http_header(conn, upload);
    // A token is settled at once, which is the common case; Basic credentials may take the pool.
    if (auto who = check_token(req)) {
        conn.who = std::move(who);
        return after_http_header(conn, upload);
    }
    authenticate_basic(conn, [this, upload](HttpConnection& c, std::optional<auth_info> who) {
        c.who = std::move(who);
        after_http_header(c, upload);
    });
}

void gather_server::PRIV::after_http_header(HttpConnection& conn, bool upload)
{
    // An upload's handler looks at the request first and reads the body only when it takes it.
    if (upload || conn.parser->is_done())
        return route_http_request(conn);
    http::async_read(*conn.ssl_stream, conn.buffer, *conn.parser,
                     [this, self = conn.shared_from_this()](const error_code& e, std::size_t) {
                         end_read_limit(*self);
                         handle_http_request(*self, e);
                     });
}

void gather_server::PRIV::handle_http_request(HttpConnection& conn, error_code ec)
{
    if (ec) {
        // A body over its limit still gets an answer (the header is complete), and the
        // connection ends with it.
        if (ec == http::error::body_limit && answerable(conn.parser->get())) {
            print("error read http: ", ec.message());
            return write_response(conn, too_large_response(conn.parser->get()));
        }
        if (ec != http::error::end_of_stream)
            print("error read http: ", ec.message());
        sweep_sessions();
        return;
    }
    route_http_request(conn);
}

void gather_server::PRIV::route_http_request(HttpConnection& conn)
{
    const auto& req = conn.parser->get();
    std::string_view target(req.target().data(), req.target().size());
    // The trace line is only built when the trace is on: it is on every request's path.
    if (print_enabled())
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
    std::string_view name = api_name(target);
    conn.args = target.substr(5 + name.size());
    auto it = http_handlers.find(name);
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
    // A request answered before its body was read (refused, or over its limit): the rest of the
    // body is never read, so no further request can be found behind it.
    conn.close_after = !conn.parser->is_done();
    if (conn.close_after)
        conn.res_ptr->end_connection();
    conn.res_ptr->async_write(conn, *this);
}

void gather_server::PRIV::response_written(HttpConnection& conn, error_code ec)
{
    if (ec) {
        print("failed to write response: ", ec.message());
        return;
    }
    conn.res_ptr.reset();
    if (conn.close_after)
        return close_after_answer(conn);
    read_http_request(conn);
}

void gather_server::PRIV::close_after_answer(HttpConnection& conn)
{
    // The rest of the refused body stays unread. Closing at once with bytes of it unread would
    // reset the connection, and the reset could overtake the answer. So only the sending side
    // is shut (the peer sees the answer end), and the connection closes when the peer has
    // closed its end too, or after a short time.
    error_code ignored;
    auto& socket = conn.ssl_stream->next_layer();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn.timer.expires_after(refused_linger);
    conn.timer.async_wait([self = conn.shared_from_this()](const error_code& ec) {
        if (!ec)
            self->close_now();
    });
    socket.async_wait(tcp::socket::wait_read, [w = conn.weak_from_this()](const error_code& ec) {
        auto c = w.lock();
        if (ec || !c)
            return;
        // A peer that still sends waits for the time limit; one that has closed is let go.
        if (c->peer_gone()) {
            c->close_now();
            c->timer.cancel();
        }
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
gather_server::PRIV::too_large_response(const http_request& req)
{
    http::response<http::empty_body> res{http::status::payload_too_large, req.version()};
    res.set(http::field::server, env->server_id);
    res.keep_alive(false);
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
