// The converter's HTTPS client against a small HTTPS server of the test's own on the same event
// loop: how connections are opened, shared, parked and reused, what the requests carry, which
// answers reach the completions and how every failure ends the run.
#include "convert/nethelper.hh"
#include "vorn-test/loopback.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/run-until.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/tls-certs.hh"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using vorn::convert::network_helper;
using session = network_helper::session;
using namespace std::chrono_literals;

// What the server makes of a request.
struct reply {
    unsigned status = 200;
    std::optional<std::string> body; // none: "c" and the connection's number
    bool close_field = false;        // "Connection: close", then the connection is closed
    bool close_after = false;        // the connection is closed after the answer, unannounced
    bool drop = false;               // closed without an answer
    // Looked at before drop, and both before a response is built, so status and body have no
    // effect when either is set.
    bool hold = false;               // never answered
};

struct request_seen {
    int conn;
    std::string method, target;
    http::fields fields;
    std::string body;
};

// An HTTPS server on 127.0.0.1 with the test certificate and no ALPN. It numbers its
// connections from 1 and answers each request as `answer` says.
class tiny_server {
public:
    // Starting to accept here is possible because the context and the acceptor are initialised
    // before the constructor's body runs.
    explicit tiny_server(boost::asio::io_context& ioc) : _ioc(ioc) { accept(); }

    std::uint16_t port() const { return _acc.local_endpoint().port(); }

    // Called once for each request after it was added to seen. Tests may replace it between
    // requests, and what it captures by reference has to live as long as requests can arrive.
    std::function<reply(const request_seen&)> answer = [](const request_seen&) { return reply{}; };
    std::vector<request_seen> seen;
    // Counts completed handshakes; a connection that fails in its handshake still uses up a number
    // but isn't counted here.
    int handshakes = 0;
    // Counts the connections this server closed itself, not those the client left.
    int closed = 0;
    std::vector<int> tls_versions; // of each handshake

private:
    // Kept alive by the shared pointer in whichever handler is pending. When a handler returns
    // without starting another operation, the last pointer goes and the socket closes with it.
    struct conn {
        conn(boost::asio::io_context& ioc, ssl::context& ctx, int n) : s(ioc, ctx), id(n) {}
        ssl::stream<tcp::socket> s;
        // Lives as long as the connection and not just one request, because a read may take in
        // bytes that belong to the next one.
        boost::beast::flat_buffer buf;
        std::optional<http::request_parser<http::string_body>> parser;
        int id;
    };

    void accept()
    {
        // The number is given when the wait for a connection begins, so numbers follow the order
        // of acceptance: the first is 1, and "c2" in an answer means the second accepted.
        auto c = std::make_shared<conn>(_ioc, _ctx, ++_accepted);
        _acc.async_accept(c->s.lowest_layer(), [this, c](const error_code& ec) {
            if (ec)
                return;
            // The next accept is started before this handshake, so a client that is slow in its
            // handshake doesn't hold up the others.
            accept();
            c->s.async_handshake(ssl::stream_base::server, [this, c](const error_code& e) {
                if (e)
                    return;
                ++handshakes;
                tls_versions.push_back(SSL_version(c->s.native_handle()));
                serve(c);
            });
        });
    }

    void close(const std::shared_ptr<conn>& c)
    {
        error_code ignored;
        // Closes the TCP socket without a TLS shutdown, so the client gets no closing message at
        // the TLS level.
        c->s.lowest_layer().close(ignored);
        ++closed;
    }

    void serve(const std::shared_ptr<conn>& c)
    {
        // A Beast parser reads one message only, so each request on the connection needs a new
        // one.
        c->parser.emplace();
        // Beast limits request bodies to 1 MiB by default, which would refuse the upload of
        // 2097162 bytes in the test of the fields.
        c->parser->body_limit(64 << 20);
        http::async_read(c->s, c->buf, *c->parser, [this, c](const error_code& ec, std::size_t) {
            if (ec)
                return;
            auto& req = c->parser->get();
            // The body is moved out of the request, so from here on it is found in seen only.
            seen.push_back({c->id, std::string(req.method_string()), std::string(req.target()),
                            req.base(), std::move(req.body())});
            reply a = answer(seen.back());
            if (a.hold) {
                // Without this reference the connection would be destroyed as the handler returns,
                // and the client would see a close where the test wants silence.
                _held.push_back(c);
                return;
            }
            if (a.drop)
                return close(c);
            // The write refers to the response until it finishes, so the response is shared with
            // the write's handler. The 11 stands for HTTP/1.1.
            auto res = std::make_shared<http::response<http::string_body>>(
                static_cast<http::status>(a.status), 11);
            res->body() = a.body ? *a.body : "c" + std::to_string(c->id);
            // In HTTP/1.1 connections persist by default, so turning that off writes the
            // "Connection: close" field.
            if (a.close_field)
                res->keep_alive(false);
            // Has to follow the setting of the body, as it derives Content-Length from it.
            res->prepare_payload();
            http::async_write(c->s, *res, [this, c, res, a](const error_code& e, std::size_t) {
                if (e)
                    return;
                // Both flags close only after the whole answer was written. They differ in whether
                // the client was told.
                if (a.close_field || a.close_after)
                    return close(c);
                serve(c);
            });
        });
    }

    // Declared before the acceptor, whose initialiser uses it.
    boost::asio::io_context& _ioc;
    ssl::context _ctx = vorn::test::server_context(false);
    // Port 0 lets the system choose a free port, which port() then reads back from the bound
    // socket.
    tcp::acceptor _acc{_ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
    int _accepted = 0;
    std::vector<std::shared_ptr<conn>> _held;
};

vorn::convert::ServerArgs args_for(std::uint16_t port, std::string host = "localhost")
{
    vorn::convert::ServerArgs a;
    a.user = "conv";
    // The space and the second colon test the credentials' encoding: in Basic authentication the
    // first colon alone ends the user name.
    a.password = "conv pw:1";
    a.host = std::move(host);
    a.port = port;
    a.certificate = vorn::test::test_certs::get().cert.string();
    return a;
}

// What came back to one session, and when among all completions.
struct outcome {
    bool done = false;
    unsigned status = 0;
    std::string body;
    int order = 0;
};

// Counts on through all tests of the process, so the order values mean something only when
// compared with each other.
int completions = 0;

std::shared_ptr<session> get(const std::string& target, outcome& out)
{
    auto s = std::make_shared<session>();
    s->req_plain.method(http::verb::get);
    s->req_plain.target(target);
    // Holds a reference to the outcome, so a vector of outcomes is given its full size before the
    // first request and isn't grown afterwards.
    s->on_file = [&out](vorn::mem_file&& f, const network_helper::response_header& h) {
        out = {true, h.result_int(), vorn::test::read_all(f), ++completions};
    };
    return s;
}

std::shared_ptr<session> put(const std::string& target, std::string_view body, outcome& out)
{
    auto s = std::make_shared<session>();
    s->with_body = true;
    s->body = vorn::test::make_mem_file(body, false);
    s->req_file.method(http::verb::put);
    s->req_file.target(target);
    s->on_text = [&out](std::string&& b, const network_helper::response_header& h) {
        out = {true, h.result_int(), std::move(b), ++completions};
    };
    return s;
}

// Runs the loop until pred holds or the client fails; the failure's message, else "".
std::string run_or_fail(boost::asio::io_context& ioc, const std::function<bool()>& pred)
{
    try {
        // Failures of the client leave the loop as exceptions. Turning them into text lets a test
        // compare with "" for success or with the exact message.
        vorn::test::run_until(ioc, pred);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

void submit_on(boost::asio::io_context& ioc, network_helper& c, const std::shared_ptr<session>& s)
{
    // The loop and the client are captured by reference and must outlive the posted handler; the
    // session is shared with it.
    boost::asio::post(ioc, [&ioc, &c, s] { c.submit(s, ioc.get_executor()); });
}

struct NetHelper : ::testing::Test {
    boost::asio::io_context ioc;
    tiny_server server{ioc};
    // Optional, so that a test can choose the limits first and destroy the client in mid-test. As
    // the last member it goes before the server and the loop.
    std::optional<network_helper> client;

    network_helper& make_client(network_helper::limits lim = {})
    {
        client.emplace(ioc.get_executor(), args_for(server.port()), lim);
        return *client;
    }
    // Submits from the loop, as the client wants.
    void submit(const std::shared_ptr<session>& s) { submit_on(ioc, *client, s); }
    static bool all_done(const std::vector<outcome>& v)
    {
        return std::all_of(v.begin(), v.end(), [](const outcome& o) { return o.done; });
    }
};

TEST_F(NetHelper, ThreeConnectionsCarrySessionsInTheirOrder)
{
    make_client();
    std::vector<outcome> out(5);
    for (int i = 0; i < 5; ++i)
        submit(get("/q/" + std::to_string(i), out[static_cast<std::size_t>(i)]));
    ASSERT_EQ(run_or_fail(ioc, [&] { return all_done(out); }), "");
    // Three connections for five sessions; the waiting ones went in their order on connections
    // that had answered already, without another handshake.
    EXPECT_EQ(server.handshakes, 3);
    EXPECT_EQ(client->counts().connections, 3u);
    // Not held to TLS 1.2 when the server speaks a newer version.
    EXPECT_EQ(server.tls_versions, std::vector<int>(3, TLS1_3_VERSION));
    ASSERT_EQ(server.seen.size(), 5u);
    // The place of a target among the arrivals, or the number of arrivals when it never came.
    auto arrival = [&](const std::string& target) {
        for (std::size_t i = 0; i < server.seen.size(); ++i)
            if (server.seen[i].target == target)
                return i;
        return server.seen.size();
    };
    // Only the two waiting sessions are compared. The first three go out on connections of their
    // own, whose handshakes may finish in any order.
    EXPECT_LT(arrival("/q/3"), arrival("/q/4"));
    for (const auto& o : out)
        EXPECT_EQ(o.status, 200u);

    // With two connections parked, the one parked last goes first.
    std::vector<outcome> two(2);
    submit(get("/a", two[0]));
    submit(get("/b", two[1]));
    ASSERT_EQ(run_or_fail(ioc, [&] { return all_done(two); }), "");
    // Each body names its connection, so different bodies prove that the two requests didn't share
    // one.
    ASSERT_NE(two[0].body, two[1].body);
    // The request completed last left its connection parked last, and the next request must be
    // answered with that connection's number.
    const outcome& last = two[0].order > two[1].order ? two[0] : two[1];
    outcome next;
    submit(get("/c", next));
    ASSERT_EQ(run_or_fail(ioc, [&] { return next.done; }), "");
    EXPECT_EQ(next.body, last.body) << "not the connection parked last";
    EXPECT_EQ(server.handshakes, 3);
}

TEST_F(NetHelper, ClosedConnectionsAreReplacedWithoutANewResolution)
{
    server.answer = [](const request_seen&) { return reply{.close_field = true}; };
    make_client();
    std::vector<outcome> first(1), more(4);
    submit(get("/first", first[0]));
    // The first request is finished before the others are submitted, so the address is known by
    // the time they need connections.
    ASSERT_EQ(run_or_fail(ioc, [&] { return all_done(first); }), "");
    for (std::size_t i = 0; i < more.size(); ++i)
        submit(get("/more/" + std::to_string(i), more[i]));
    ASSERT_EQ(run_or_fail(ioc, [&] { return all_done(more); }), "");
    // Each answer closes its connection, so one request and then four more take 1 + 4 = 5
    // handshakes, with a single resolution.
    EXPECT_EQ(server.handshakes, 5);
    EXPECT_EQ(client->counts().resolutions, 1u);
    ASSERT_EQ(server.seen.size(), 5u);
    // With three connections at a time the fourth of these sessions has to wait for one to end, so
    // it arrives last: index 0 is "/first" and index 4 is "/more/3".
    EXPECT_EQ(server.seen[4].target, "/more/3");
}

TEST_F(NetHelper, RequestsCarryTheirFields)
{
    make_client();
    // The credentials as an independent encoder writes them.
    std::string basic =
        "Basic " + vorn::test::tool_output("base64", {"-w0"}, {.input = "conv:conv pw:1"});
    std::uint32_t seed = vorn::test::test_seed();
    // The size is 2097152 + 10 = 2097162 bytes, the length expected as text in the last row.
    std::string big = vorn::test::random_bytes((2u << 20) + 10, seed);
    struct row {
        bool with_body;
        std::string body;
        const char* length; // the "Content-Length" field; null: none
    };
    // An empty body is not the same as none: the PUT of nothing still announces length 0 and a
    // content type, while the GET has neither field.
    std::vector<row> rows = {{false, "", nullptr}, {true, "", "0"}, {true, big, "2097162"}};
    for (const auto& r : rows) {
        outcome o;
        // The escaped slash and the query have to arrive exactly as written, neither decoded nor
        // escaped again.
        std::string target = "/api/pending/r%2F1/0?x=1";
        submit(r.with_body ? put(target, r.body, o) : get(target, o));
        ASSERT_EQ(run_or_fail(ioc, [&] { return o.done; }), "");
        const request_seen& s = server.seen.back();
        SCOPED_TRACE(s.method + " of " + std::to_string(r.body.size()) + " bytes");
        EXPECT_EQ(s.target, target);
        EXPECT_EQ(s.fields[http::field::host], "localhost"); // no port, whatever the port
        EXPECT_EQ(s.fields[http::field::user_agent], "vorn");
        EXPECT_EQ(s.fields[http::field::authorization], basic);
        EXPECT_EQ(s.fields.count(http::field::connection), 0u);
        EXPECT_EQ(s.fields.count(http::field::transfer_encoding), 0u);
        if (r.length) {
            EXPECT_EQ(s.fields[http::field::content_length], r.length);
            EXPECT_EQ(s.fields[http::field::content_type], "application/json");
        } else {
            EXPECT_EQ(s.fields.count(http::field::content_length), 0u);
            EXPECT_EQ(s.fields.count(http::field::content_type), 0u);
        }
        EXPECT_TRUE(s.body == r.body) << "seed " << seed;
    }
}

TEST_F(NetHelper, AnswersReachTheCompletionsWhateverTheirStatus)
{
    make_client();
    // 8388608 is 8 × 1024 × 1024. The rows try an answer of exactly this size, which passes, and
    // one a byte longer, which fails, for both kinds of completion.
    const std::size_t limit = 8388608;
    struct row {
        bool with_body;
        unsigned status;
        std::size_t size;    // of the answer's body
        std::string failure; // "": the completion gets the answer
    };
    std::vector<row> rows = {
        {false, 404, 9, ""},
        {true, 500, 20, ""},
        {false, 200, limit, ""},
        {false, 200, limit + 1, "read: body limit exceeded"},
        {true, 200, limit + 1, "read: body limit exceeded"},
        {false, 401, 12, "pending: login refused (401)"},
        {true, 401, 12, "catalog: login refused (401)"},
    };
    // One client serves every row, so the rows after a failure also show that it can still be used
    // once an exception has left the loop.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.status) + " with " + std::to_string(r.size) + " bytes");
        std::string body(r.size, 'b');
        server.answer = [&](const request_seen&) {
            return reply{.status = r.status, .body = body};
        };
        std::size_t before = server.seen.size();
        outcome o;
        auto s = r.with_body ? put("/x", "data", o) : get("/x", o);
        // The step appears in the message of a refused login. A body that is too long is reported
        // under "read" instead.
        s->step = r.with_body ? "catalog" : "pending";
        submit(s);
        s.reset();
        std::string failure = run_or_fail(ioc, [&] { return o.done; });
        EXPECT_EQ(failure, r.failure);
        // A failure after the request was sent must not send it again; the count grows by one in
        // the failing rows too.
        EXPECT_EQ(server.seen.size(), before + 1) << "not sent exactly once";
        if (r.failure.empty()) {
            EXPECT_EQ(o.status, r.status);
            EXPECT_TRUE(o.body == body);
        } else {
            EXPECT_FALSE(o.done);
        }
    }
}

TEST_F(NetHelper, AParkedConnectionClosedByTheServerIsReplacedOnce)
{
    make_client();
    server.answer = [](const request_seen&) { return reply{.close_after = true}; };
    outcome first, second;
    submit(get("/first", first));
    // Waits for the server's close as well as for the answer, since the client may have the answer
    // before the server closes. Otherwise the second request might not meet a closed connection.
    ASSERT_EQ(run_or_fail(ioc, [&] { return first.done && server.closed == 1; }), "");
    // The next request meets the closed connection, and goes again on a new one.
    server.answer = [](const request_seen&) { return reply{}; };
    submit(put("/second", "payload", second));
    ASSERT_EQ(run_or_fail(ioc, [&] { return second.done; }), "");
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "c2");
    // One resend, yet the server has seen just two requests: the attempt on the closed connection
    // never reached it. The body must arrive whole although it was already offered once.
    EXPECT_EQ(client->counts().resent, 1u);
    ASSERT_EQ(server.seen.size(), 2u);
    EXPECT_EQ(server.seen[1].body, "payload");
}

TEST_F(NetHelper, TransportFailuresEndTheRunWithTheirStep)
{
    vorn::test::refused_port refused;
    // Accepts TCP connections and never speaks TLS.
    tcp::acceptor mute(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Keeps the accepted sockets open. If they were destroyed the client would see a closed
    // connection and not the timeout this row expects.
    std::vector<std::shared_ptr<tcp::socket>> mute_peers;
    // The function starts itself again through the captured name, so it has to be a std::function
    // that stays in place while the loop runs.
    std::function<void()> accept_mute = [&] {
        auto sock = std::make_shared<tcp::socket>(ioc);
        mute.async_accept(*sock, [&, sock](const error_code& ec) {
            if (!ec) {
                mute_peers.push_back(sock);
                accept_mute();
            }
        });
    };
    accept_mute();
    struct row {
        const char* what;
        std::string host;
        std::uint16_t port;
        reply answer;
        std::string failure; // its beginning
        // The row without TLS shortens the time for opening a connection, the one without an
        // answer the time for the exchange, so each timeout comes within a fraction of a second.
        network_helper::limits lim = {};
    };
    const std::string timeout = "The socket was closed due to a timeout";
    std::vector<row> rows = {
        {"refused connection", "127.0.0.1", refused.port(), {}, "connect: Connection refused"},
        {"no TLS",
         "localhost",
         mute.local_endpoint().port(),
         {},
         "handshake: " + timeout,
         {.open = 100ms}},
        {"name refused by TLS", std::string(300, 'a'), server.port(), {}, "handshake: "},
        {"closed before the answer", "localhost", server.port(), {.drop = true}, "read: "},
        {"no answer",
         "127.0.0.1",
         server.port(),
         {.hold = true},
         "read: " + timeout,
         {.exchange = 200ms}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        server.answer = [&](const request_seen&) { return r.answer; };
        // Host, port and limits are fixed when a client is made, so each row has its own and the
        // fixture's client stays unset.
        network_helper c(ioc.get_executor(), args_for(r.port, r.host), r.lim);
        outcome o;
        submit_on(ioc, c, get("/x", o));
        std::string failure = run_or_fail(ioc, [&] { return o.done; });
        // Compares only the beginning, because some rows give just the step and leave the rest of
        // the message open.
        EXPECT_EQ(failure.substr(0, r.failure.size()), r.failure) << failure;
        EXPECT_FALSE(o.done);
        // These failures happen on new connections, which earn no second attempt, unlike the
        // parked connection in the test before.
        EXPECT_EQ(c.counts().resent, 0u);
    }
}

TEST_F(NetHelper, DestroyingTheClientReleasesWaitingSessions)
{
    server.answer = [](const request_seen&) { return reply{.hold = true}; };
    make_client();
    std::vector<outcome> out(5);
    // Weak pointers watch the sessions without keeping them alive; the strong pointer in the loop
    // below ends with each round.
    std::vector<std::weak_ptr<session>> sessions;
    for (auto& o : out) {
        auto s = get("/held", o);
        sessions.push_back(s);
        submit(s);
    }
    // The server holds three requests, one on each allowed connection, so the sessions at index 3
    // and 4 are still waiting in the client.
    ASSERT_EQ(run_or_fail(ioc, [&] { return server.seen.size() == 3; }), "");
    client.reset();
    // Waiting sessions must be released by the destructor itself, before the loop turns again. The
    // first three aren't checked here, as operations begun on their connections may still hold
    // them.
    EXPECT_TRUE(sessions[3].expired());
    EXPECT_TRUE(sessions[4].expired());
    // Runs the handlers that are ready, without blocking. Those left over from the destroyed
    // client must not complete any outcome.
    ioc.poll();
    for (const auto& o : out)
        EXPECT_FALSE(o.done);
}

} // namespace
