#include "convert/nethelper.hh"

#include "convert/basic-credentials.hh"
#include "vorn/assert.hh"
#include "vorn/tls-client.hh"

#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <deque>
#include <optional>
#include <vector>

namespace vorn::convert {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using connection = beast::ssl_stream<beast::tcp_stream>;

// The largest answer header and body the client takes.
constexpr std::uint32_t header_limit = 8192;
constexpr std::uint64_t body_limit = 8388608;

} // namespace

struct network_helper::session::state {
    std::shared_ptr<network_helper::core> par; // set once, when submitted
    bool counted = false;                      // among the client's exchanges in flight
    bool reused = false;                       // the connection has carried an exchange before
    std::unique_ptr<connection> stream;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> text;
    std::optional<http::response_parser<mem_file_body>> file;
};

struct network_helper::core {
    using session_ptr = std::shared_ptr<session>;

    core(const executor_type& e, const ServerArgs& server, limits l)
        : ex(e), host(server.host), port(std::to_string(server.port)),
          authorization(basic_credentials(server.user, server.password)),
          ctx(make_client_tls_context(server.certificate)), resolver(e), lim(l)
    {
    }

    executor_type ex;
    std::string host;
    std::string port;
    std::string authorization; // the value of every request's "Authorization" field
    ssl::context ctx;
    tcp::resolver resolver;
    tcp::resolver::results_type endpoints;         // of the last resolution; empty before the first
    std::vector<std::unique_ptr<connection>> idle; // parked; the last one is reused first
    std::deque<session_ptr> waiting;               // for a connection, oldest first
    std::atomic<std::uint32_t> active{0};          // exchanges submitted and not yet ended
    limits lim;
    counters count;
    bool closed = false; // the client is gone: nothing goes on

    static session::state& st(const session_ptr& s) { return *s->_st; }

    void prepare(session& s)
    {
        auto set_common = [&](auto& req) {
            req.version(11);
            req.set(http::field::host, host);
            req.set(http::field::user_agent, "vorn");
            req.set(http::field::authorization, authorization);
        };
        if (s.with_body) {
            set_common(s.req_file);
            req_body(s) = s.body ? std::move(s.body) : mem_file(mutable_mem_file());
            s.req_file.set(http::field::content_type, "application/json");
            s.req_file.keep_alive(true);
            s.req_file.prepare_payload();
        } else {
            set_common(s.req_plain);
        }
    }

    static mem_file& req_body(session& s) { return s.req_file.body().file; }

    void dispatch(const session_ptr& s)
    {
        if (!idle.empty()) {
            st(s).stream = std::move(idle.back());
            idle.pop_back();
            st(s).reused = true;
            return send(s);
        }
        if (active.load() <= 3)
            return open(s);
        waiting.push_back(s);
    }

    [[noreturn]] static void fail_now(const char* step, const error_code& ec)
    {
        throw network_error(std::string(step) + ": " + ec.message());
    }

    void open(const session_ptr& s)
    {
        auto conn = std::make_unique<connection>(ex, ctx);
        if (error_code ec = set_tls_peer_host(conn->native_handle(), host))
            fail_now("handshake", ec);
        st(s).stream = std::move(conn);
        st(s).reused = false;
        st(s).buffer.clear();
        beast::get_lowest_layer(*st(s).stream).expires_after(lim.open);
        if (!endpoints.empty())
            return connect(s);
        resolver.async_resolve(
            host, port, [this, s](const error_code& ec, tcp::resolver::results_type results) {
                if (closed)
                    return;
                if (ec)
                    fail_now("resolve", ec);
                // clang-format off
            vorn_assert(!results.empty());
                // clang-format on
                ++count.resolutions;
                endpoints = std::move(results);
                connect(s);
            });
    }

    void connect(const session_ptr& s)
    {
        beast::get_lowest_layer(*st(s).stream)
            .async_connect(endpoints, [this, s](const error_code& ec, const tcp::endpoint&) {
                if (closed)
                    return;
                if (ec)
                    fail_now("connect", ec);
                ++count.connections;
                handshake(s);
            });
    }

    void handshake(const session_ptr& s)
    {
        st(s).stream->async_handshake(ssl::stream_base::client, [this, s](const error_code& ec) {
            if (closed)
                return;
            if (ec)
                fail_now("handshake", ec);
            send(s);
        });
    }

    void send(const session_ptr& s)
    {
        session::state& t = st(s);
        beast::get_lowest_layer(*t.stream).expires_after(lim.exchange);
        auto written = [this, s](const error_code& ec, std::size_t) {
            if (closed)
                return;
            if (ec)
                return failed(s, "write", ec);
            read(s);
        };
        if (s->with_body)
            http::async_write(*t.stream, s->req_file, std::move(written));
        else
            http::async_write(*t.stream, s->req_plain, std::move(written));
    }

    template <class Parser>
    static Parser& new_parser(std::optional<Parser>& p)
    {
        p.emplace();
        p->header_limit(header_limit);
        p->body_limit(body_limit);
        return *p;
    }

    // The header first, on its own: a parser that goes on into the body at once loses the
    // error of an announced length beyond the body limit.
    void read(const session_ptr& s)
    {
        session::state& t = st(s);
        if (s->with_body)
            return read_in(s, new_parser(t.text));
        auto& p = new_parser(t.file);
        p.get().body().mfile.emplace();
        read_in(s, p);
    }

    template <class Parser>
    void read_in(const session_ptr& s, Parser& p)
    {
        session::state& t = st(s);
        http::async_read_header(*t.stream, t.buffer, p,
                                [this, s, &p](const error_code& ec, std::size_t) {
                                    if (closed)
                                        return;
                                    if (ec)
                                        return failed(s, "read", ec);
                                    if (p.is_done())
                                        return complete(s);
                                    http::async_read(*st(s).stream, st(s).buffer, p,
                                                     [this, s](const error_code& e, std::size_t) {
                                                         if (closed)
                                                             return;
                                                         if (e)
                                                             return failed(s, "read", e);
                                                         complete(s);
                                                     });
                                });
    }

    // A failed write or read. A connection that carried an exchange before and fails before any
    // byte of the answer was most likely closed by the server while it was parked: the request
    // goes once more on a new connection. Anything else ends the run.
    void failed(const session_ptr& s, const char* step, const error_code& ec)
    {
        session::state& t = st(s);
        bool answered =
            t.buffer.size() > 0 || (t.text && t.text->got_some()) || (t.file && t.file->got_some());
        if (t.reused && !answered && ec != beast::error::timeout) {
            ++count.resent;
            t.stream.reset();
            t.text.reset();
            t.file.reset();
            return open(s);
        }
        fail_now(step, ec);
    }

    void complete(const session_ptr& s)
    {
        session::state& t = st(s);
        bool keep;
        if (s->with_body) {
            keep = t.text->keep_alive();
            auto res = t.text->release();
            t.text.reset();
            refuse_login(*s, res.result_int());
            if (s->on_text)
                s->on_text(std::move(res.body()), res.base());
        } else {
            keep = t.file->keep_alive();
            auto res = t.file->release();
            t.file.reset();
            refuse_login(*s, res.result_int());
            mem_file body(std::move(*res.body().mfile));
            if (s->on_file)
                s->on_file(std::move(body), res.base());
        }
        pass_on(s, keep);
    }

    static void refuse_login(const session& s, unsigned status)
    {
        if (status == 401)
            throw std::runtime_error(s.step + ": login refused (401)");
    }

    // The exchange of s has ended: its connection goes to the oldest waiting session, is
    // parked, or is shut down (and then the oldest waiting session opens a new one).
    void pass_on(const session_ptr& s, bool keep)
    {
        std::unique_ptr<connection> conn = std::move(st(s).stream);
        end_exchange(st(s));
        if (closed || !conn)
            return;
        if (keep) {
            if (waiting.empty()) {
                beast::get_lowest_layer(*conn).expires_never();
                idle.push_back(std::move(conn));
                return;
            }
            session_ptr next = std::move(waiting.front());
            waiting.pop_front();
            st(next).stream = std::move(conn);
            st(next).reused = true;
            return send(next);
        }
        shutdown(std::move(conn));
        if (!waiting.empty()) {
            session_ptr next = std::move(waiting.front());
            waiting.pop_front();
            open(next);
        }
    }

    // A TLS shutdown whose outcome does not matter, bounded like the opening of a connection.
    void shutdown(std::unique_ptr<connection> conn)
    {
        std::shared_ptr<connection> c(std::move(conn));
        beast::get_lowest_layer(*c).expires_after(lim.open);
        c->async_shutdown([c](const error_code&) {});
    }

    static void end_exchange(session::state& t)
    {
        if (t.counted) {
            t.counted = false;
            t.par->active.fetch_sub(1);
        }
    }
};

network_helper::session::session() : _st(std::make_unique<state>()) {}

network_helper::session::~session()
{
    network_helper::core::end_exchange(*_st);
}

network_helper::network_helper(const executor_type& ex, const ServerArgs& server, limits lim)
    : _core(std::make_shared<core>(ex, server, lim))
{
}

network_helper::~network_helper()
{
    _core->closed = true;
    // The sessions may let go of the last other owner of the core: keep it until the end.
    std::shared_ptr<core> keep = _core;
    std::deque<core::session_ptr> waiting = std::move(keep->waiting);
    waiting.clear();
    keep->idle.clear();
    keep->resolver.cancel();
}

void network_helper::submit(const std::shared_ptr<session>& s, const executor_type& ex)
{
    vorn_assert(ex.running_in_this_thread());
    session::state& t = *s->_st;
    // clang-format off
    vorn_assert(!t.par);
    // clang-format on
    t.par = _core;
    t.counted = true;
    _core->active.fetch_add(1);
    _core->prepare(*s);
    _core->dispatch(s);
}

const network_helper::counters& network_helper::counts() const
{
    return _core->count;
}

} // namespace vorn::convert
