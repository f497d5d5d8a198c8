// Every client call against a scripted server peer built on Acceptor and the server-side entry
// points: the request lines and bodies the server sees, and the reply grammars as one table.
#include "vorn-test/await.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/tls-fixture.hh"
#include "vorn/acceptor.hh"
#include "vorn/trace-api.hh"

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vorn::test;
using vorn::client_end;
using vorn::connection;
using vorn::likely;
using vorn::make_op;
using vorn::mem_file;
using vorn::server_end;
using vorn::trace_api;

// Runs client calls over TLS against a server in the same process and on the same event loop, so
// nothing moves on either side unless run_until or await is pumping. In the table test a reply is
// queued first, the call is awaited while the scripted server records the request and answers, and
// render flattens the outcome into a string to compare. The record test drops the scripted server
// and reads the raw stream, to check exact bytes and the count of TLS records. The last test
// closes the server side and looks at how two successive calls fail.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    // The bytes repeat with period 251, a prime, so a block lost or repeated at a power-of-two
    // boundary changes the content. With seed 5 the string begins 5, 136, 16, the last from 267 %
    // 251.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

enum class kind { header, str, body };
struct scripted_reply {
    std::string line;
    kind k = kind::header;
    std::string data;
};

// The server peer: takes each request (reading its body), records it as "line" or
// "line|body", and answers with the next scripted reply.
struct script_server {
    // A plain pointer into the object that keep owns. It stays null until the server's TLS
    // handshake is done, and the fixture waits on exactly that.
    impl* c = nullptr;
    server_end keep;
    std::deque<scripted_reply> replies;
    std::vector<std::string> requests;
    std::vector<std::uint64_t> announced; // the body size each request's header announced
    // The asynchronous sends point into this reply's data, so it has to be a member that outlives
    // respond(); it is replaced only when the next request is answered.
    scripted_reply current;
    std::string line, data;
    bool had_data = false;
    std::uint64_t size = 0;
    // Smaller than the large bodies on purpose of the read loop: a 70,000-byte COMMIT body takes
    // at least 14 reads.
    char buf[5000];

    void recv()
    {
        c->do_recv_req(make_op<impl::RecvHdrOp>(
            [this](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
                // An error ends the loop, since nothing arms another receive; this is also how the
                // server stops when the connection closes.
                if (ec)
                    return;
                // Kept in members because a body arrives through later handlers, and respond()
                // needs the line and the announced size after the last of them.
                line = std::string(h.line());
                had_data = h.has_data;
                size = h.size;
                data.clear();
                // An open request still has body bytes to come, and the reply waits for them;
                // otherwise the request is complete and is answered at once.
                if (c->in_state() == impl::ReqStOpen)
                    read();
                else
                    respond();
            }));
    }
    void read()
    {
        c->do_read_str(make_op<impl::ReadStrOp>(
            [this](auto&, const error_code& ec, unsigned long long n) {
                // The n bytes are appended before the error is examined, so bytes delivered
                // together with eof are kept. Any error other than eof ends the chain with no
                // request recorded and no reply sent.
                data.append(buf, n);
                if (ec == boost::asio::error::eof)
                    return respond();
                if (!ec)
                    read();
            },
            buf, sizeof buf));
    }
    void respond()
    {
        // A body that is present but empty still leaves the bar, as in "COMMIT 1027:12:0|", which
        // sets it apart from a request with no body. announced grows in step with requests and
        // holds 0 where there was no body.
        requests.push_back(had_data ? line + "|" + data : line);
        announced.push_back(had_data ? size : 0);
        // A failed assertion returns from here before recv() is armed again, so the server falls
        // silent and the client call gets no answer.
        ASSERT_FALSE(replies.empty()) << "unexpected request " << line;
        current = replies.front();
        replies.pop_front();
        impl::MsgHdr h;
        h.do_format(current.line);
        h.finish();
        // For kind::body the header goes out alone and the data follows from this handler, after
        // the header was sent without error. The other two kinds need nothing more once the header
        // operation completes.
        auto sent = [this](auto&, const error_code& ec) {
            if (!ec && current.k == kind::body)
                c->do_write_str(
                    make_op<impl::SendChkOp>([](auto&, const error_code&, unsigned long long) {},
                                             current.data.data(), current.data.size(), true));
        };
        // The last argument selects the form of the reply: nullptr for a bare header, a string
        // view for data handed over with the header, and a number for a body that is written
        // separately.
        if (current.k == kind::header)
            c->do_send_res(make_op<impl::SendHdrOp>(sent, std::move(h), nullptr));
        else if (current.k == kind::str)
            c->do_send_res(
                make_op<impl::SendHdrOp>(sent, std::move(h), 0, std::string_view(current.data)));
        else
            c->do_send_res(make_op<impl::SendHdrOp>(sent, std::move(h), 0,
                                                    static_cast<unsigned long long>(0)));
        // Armed as soon as the send is started, not when it completes, so the next request can be
        // taken from the same connection.
        recv();
    }
};

// Reduces every outcome to one string. An empty optional means the wait ran out. error() is called
// inside the try because a failure held as an exception comes out of it as a throw: "error: "
// therefore marks an error code, and "exc: " an exception, such as "exc: invalid reply: OK 2x".
template <class R, class Show>
std::string render(std::optional<likely<R>>& l, Show show)
{
    if (!l)
        return "timeout";
    if (*l)
        return show(l->get());
    try {
        return "error: " + l->error().message();
    } catch (const std::exception& e) {
        return std::string("exc: ") + e.what();
    }
}

struct fixture {
    loopback lb; // for its contexts and run_until; the server side uses the Acceptor
    // Built on the executor of lb, so lb must be declared first: it is then constructed before the
    // acceptor and destroyed after it.
    vorn::Acceptor acc{lb.ioc.get_executor()};
    script_server srv;
    client_end ce;
    trace_api api;

    fixture()
    {
        // Port 0 lets the system choose a free port; the client reads the real one from
        // local_endpoints() below, which is why listening must finish first.
        acc.add_address("127.0.0.1", 0);
        bool listening = false;
        acc.do_listen(make_op<vorn::Acceptor::AsyncOp>([&](auto&, const error_code& ec) {
            EXPECT_FALSE(ec);
            listening = true;
        }));
        run_until(lb.ioc, [&] { return listening; });
        acc.do_accept(
            make_op<vorn::Acceptor::AccOp>([this](auto&, const error_code& ec, tcp::socket&& sock) {
                ASSERT_FALSE(ec);
                // The handshake handler holds a copy of this shared pointer, which keeps the
                // stream alive until the server connection takes it over.
                auto s = std::make_shared<stream_type>(std::move(sock), lb.sctx);
                s->async_handshake(ssl::stream_base::server, [this, s](const error_code& e) {
                    ASSERT_FALSE(e);
                    srv.keep = server_end(new impl(s, true));
                    // Must be set before recv(), which goes through c.
                    srv.c = srv.keep.get();
                    srv.recv();
                });
            }));
        auto* c = new impl(lb.ioc.get_executor(), lb.cctx);
        ce = client_end(c);
        c->set_peer_host("localhost");
        bool connected = false;
        c->do_connect_cli(acc.local_endpoints().at(0),
                          make_op<impl::ConnOp>([&](auto&, const error_code& ec) {
                              EXPECT_FALSE(ec);
                              connected = true;
                          }));
        run_until(lb.ioc, [&] { return connected; });
        // No reply is scripted at this point, so the handshake has to succeed without a request to
        // the server; one would trip the assertion in respond(). The expected result is version 0
        // and an empty banner.
        auto hs = await(lb.ioc, api.handshake(ce));
        EXPECT_EQ(render(hs,
                         [](const trace_api::handshake_result& r) {
                             return "version=" + std::to_string(r.version) + " banner=" + r.banner;
                         }),
                  "version=0 banner=");
        run_until(lb.ioc, [&] { return srv.c != nullptr; });
    }
};

std::string show_file(const mem_file& f)
{
    return "file=" + read_all(f);
}

// All rows share one connection, so each must leave it ready for the next: a reply left unread or
// a request too many would show up in the rows that follow.
TEST(TraceApi, CallsAndReplyGrammars)
{
    fixture fx;
    auto& api = fx.api;
    auto& ioc = fx.lb.ioc;
    const std::string big = pattern(40000, 5);
    const std::string payload = pattern(70000, 9); // several memory-file pieces
    const std::string secret = "0123456789abcdef0123456789abcdef";

    struct row {
        std::function<std::string()> call;
        std::optional<scripted_reply> reply; // none: the call fails before sending
        std::string request;                 // what the server saw ("" when nothing)
        std::string expect;
    };
    // Returns a closure instead of making the call, because the table is built before any row
    // runs. The strings are captured by value since the parameters are gone by then.
    auto login = [&](std::string u, std::string p) {
        return [&api, &fx, &ioc, u, p] {
            auto r = await(ioc, api.login(fx.ce, u, p));
            return render(r, [](const trace_api::login_result& v) {
                return "tier=" + std::to_string(v.tier) + " gecos=" + v.gecos;
            });
        };
    };
    auto select = [&](std::string repo) {
        return [&api, &fx, &ioc, repo] {
            auto r = await(ioc, api.select(fx.ce, repo));
            return render(r, [](const trace_api::select_result& v) {
                return "tier=" + std::to_string(v.tier) + " stage=" + std::to_string(v.stage) +
                       " n=" + std::to_string(v.num_commits) + " secret=" + v.secret +
                       " desc=" + v.description;
            });
        };
    };
    auto commit = [&](std::string body) {
        return [&api, &fx, &ioc, body] {
            auto r = await(
                ioc, api.commit(fx.ce, vorn::delta_type::chg_prop_, make_mem_file(body), 12, 0));
            // The three numbers are those of an OK reply in order: "OK 1001:57:0" gives "1001 57
            // 0". The other outcomes have nid0 0 and are told apart by id: "RETRY 60" gives "0 1
            // 60", while "NO 0" gives "0 0 0".
            return render(r, [](const trace_api::commit_result& v) {
                return std::to_string(v.nid0) + " " + std::to_string(v.id) + " " +
                       std::to_string(v.upto);
            });
        };
    };
    auto fragment = [&] {
        auto r = await(ioc, api.upload_fragment(fx.ce, make_mem_file("frag"), 3, 4));
        // The outcome is a plain number: 0 for "OK", 1 for "RETRY" and -1 for "ERR Unknown
        // command.". Extra text after OK, or a bare ERR, is an invalid reply and throws.
        return render(r, [](int v) { return "value " + std::to_string(v); });
    };
    auto catalog = [&] {
        auto r = await(ioc, api.get_catalog(fx.ce));
        return render(r, [](const auto& v) { return show_file(v.file); });
    };
    auto state = [&] {
        auto r = await(ioc, api.get_state(fx.ce));
        // A null file stands for the exact reply "NO Not found."; without the full stop the same
        // words become an exception. An empty body is not null and shows as "file=".
        return render(r, [](const auto& v) { return v.file ? show_file(v.file) : "null"; });
    };
    auto model = [&] {
        auto r = await(ioc, api.get_model(fx.ce));
        return render(r, [](const auto& v) { return v.file ? show_file(v.file) : "null"; });
    };
    // Commits 5 and 8 are answered with a body behind a header line that makes the call fail. The
    // next row uses the same connection, so that body must not be mistaken for the next reply.
    auto one_commit = [&](std::uint64_t id) {
        return [&api, &fx, &ioc, id] {
            auto r = await(ioc, api.get_commit(fx.ce, id));
            return render(r, [](const auto& v) { return show_file(v.file); });
        };
    };
    auto commits = [&] {
        auto r = await(ioc, api.get_commits(fx.ce, make_mem_file("hist"), 9));
        return render(r, [](const auto& v) { return show_file(v.file); });
    };
    using K = kind;
    const std::string L = "LOGIN u:p";
    // Only the leading colons of a reply separate fields: "OK 2:Jane Doe: x" gives tier 2 and
    // gecos "Jane Doe: x". In a SELECT reply the fourth colon is required even before an empty
    // description, so "OK 2:1:57:abc:" is accepted and "OK 2:1:57:abc" is not. A NO reply to LOGIN
    // is a result with tier 99, whereas for SELECT it throws.
    const std::vector<row> rows = {
        {login("u", "p"), scripted_reply{"OK 2"}, L, "tier=2 gecos="},
        {login("u", "p"), scripted_reply{"OK 2:"}, L, "tier=2 gecos="},
        {login("u", "p"), scripted_reply{"OK 2:Jane Doe: x"}, L, "tier=2 gecos=Jane Doe: x"},
        {login("u", "p"), scripted_reply{"OK -1"}, L, "tier=-1 gecos="},
        {login("u", "p"), scripted_reply{"OK 2x"}, L, "exc: invalid reply: OK 2x"},
        {login("u", "p"), scripted_reply{"OK"}, L, "exc: invalid reply: OK"},
        {login("u", "p"), scripted_reply{"ok 2"}, L, "exc: invalid reply: ok 2"},
        {login("u", "p"), scripted_reply{"NO Authentication failure."}, L,
         "tier=99 gecos=Authentication failure."},
        {login("u", "p"), scripted_reply{"NO"}, L, "exc: invalid reply: NO"},
        {login("u", "p"), scripted_reply{"ERR"}, L, "exc: invalid reply: ERR"},
        {login("u", "p"), scripted_reply{"ERR boom"}, L, "exc: server failure: boom"},
        {login("u", "p:w"), scripted_reply{"OK 1"}, "LOGIN u:p:w", "tier=1 gecos="},
        {login("a\nb", "p"), {}, "", "exc: user name holds a forbidden character"},
        {login("a:b", "p"), {}, "", "exc: user name holds a forbidden character"},
        {login("u", std::string("p\0q", 3)), {}, "", "exc: password holds a forbidden character"},
        {login("u", "p\rq"), {}, "", "exc: password holds a forbidden character"},
        {login(std::string(600, 'u'), "p"), {}, "", "exc: request line too long"},
        {select("r:x"), {}, "", "exc: repository name holds a forbidden character"},
        {select("proj"), scripted_reply{"OK 2:1:57:" + secret + ":desc: with colon"}, "SELECT proj",
         "tier=2 stage=1 n=57 secret=" + secret + " desc=desc: with colon"},
        {select("proj"), scripted_reply{"OK 2:1:57:abc:"}, "SELECT proj",
         "tier=2 stage=1 n=57 secret=abc desc="},
        {select("proj"), scripted_reply{"OK 2:1:57:abc"}, "SELECT proj",
         "exc: invalid reply: OK 2:1:57:abc"},
        {select("proj"), scripted_reply{"OK 2:1:57"}, "SELECT proj",
         "exc: invalid reply: OK 2:1:57"},
        {select("proj"), scripted_reply{"NO Permission denied."}, "SELECT proj",
         "exc: Permission denied."},
        {select("proj"), scripted_reply{"ERR down"}, "SELECT proj", "exc: server failure: down"},
        {catalog, scripted_reply{"OK", K::body, big}, "GET.CATALOG", "file=" + big},
        {catalog, scripted_reply{"ERR x"}, "GET.CATALOG", "exc: server failure: x"},
        {state, scripted_reply{"OK"}, "GET.STATE", "exc: invalid reply: OK"},
        {state, scripted_reply{"OK", K::str, ""}, "GET.STATE", "file="},
        {model, scripted_reply{"OK", K::str, "hello"}, "GET.MODEL", "file=hello"},
        {model, scripted_reply{"NO Not found."}, "GET.MODEL", "null"},
        {model, scripted_reply{"NO Not found"}, "GET.MODEL", "exc: Not found"},
        {state, scripted_reply{"NO Not found."}, "GET.STATE", "null"},
        {catalog, scripted_reply{"NO Not found."}, "GET.CATALOG", "exc: Not found."},
        {one_commit(5), scripted_reply{"OK 1", K::body, big}, "GET.COMMIT 5",
         "exc: invalid reply: OK 1"},
        {one_commit(7), scripted_reply{"NO No such commit."}, "GET.COMMIT 7",
         "exc: No such commit."},
        {one_commit(8), scripted_reply{"NO gone", K::body, "xyz"}, "GET.COMMIT 8", "exc: gone"},
        {commits, scripted_reply{"OK", K::body, ""}, "GET.COMMITS 9|hist", "file="},
        {commits, scripted_reply{"OK", K::body, big}, "GET.COMMITS 9|hist", "file=" + big},
        {commit(payload), scripted_reply{"OK 1001:57:0"}, "COMMIT 1027:12:0|" + payload,
         "1001 57 0"},
        {commit("d"), scripted_reply{"RETRY 60"}, "COMMIT 1027:12:0|d", "0 1 60"},
        {commit("d"), scripted_reply{"NO 0"}, "COMMIT 1027:12:0|d", "0 0 0"},
        {commit(""), scripted_reply{"OK 5:6:7"}, "COMMIT 1027:12:0|", "5 6 7"},
        {commit("d"), scripted_reply{"RETRY"}, "COMMIT 1027:12:0|d", "exc: invalid reply: RETRY"},
        {commit("d"), scripted_reply{"RETRY 60 "}, "COMMIT 1027:12:0|d",
         "exc: invalid reply: RETRY 60 "},
        {commit("d"), scripted_reply{"OK 1001:57"}, "COMMIT 1027:12:0|d",
         "exc: invalid reply: OK 1001:57"},
        {commit("d"), scripted_reply{"ERR full"}, "COMMIT 1027:12:0|d",
         "exc: server failure: full"},
        {fragment, scripted_reply{"OK"}, "FRAGMENT 3:4|frag", "value 0"},
        {fragment, scripted_reply{"RETRY"}, "FRAGMENT 3:4|frag", "value 1"},
        {fragment, scripted_reply{"ERR Unknown command."}, "FRAGMENT 3:4|frag", "value -1"},
        {fragment, scripted_reply{"OK 1"}, "FRAGMENT 3:4|frag", "exc: invalid reply: OK 1"},
        {fragment, scripted_reply{"ERR"}, "FRAGMENT 3:4|frag", "exc: invalid reply: ERR"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        std::size_t before = fx.srv.requests.size();
        // Queued before the call, because the server answers while the call is being awaited.
        if (r.reply)
            fx.srv.replies.push_back(*r.reply);
        std::string got = r.call();
        // At most 200 characters are compared and printed, which keeps a mismatch in a 40,000-byte
        // body readable; past that point only the length is checked.
        EXPECT_EQ(got.substr(0, 200), r.expect.substr(0, 200)) << "row " << i;
        EXPECT_EQ(got.size(), r.expect.size()) << "row " << i;
        if (r.reply) {
            // The server records a request before it replies, so the count is settled once the
            // call has returned. The assertion also guards the back() calls that follow.
            ASSERT_EQ(fx.srv.requests.size(), before + 1) << "row " << i;
            EXPECT_EQ(fx.srv.requests.back(), r.request) << "row " << i;
            // A body's header announces its real size (the server reserves memory by it).
            const auto bar = r.request.find('|');
            // The first bar ends the request line, so bars inside the body do no harm. For
            // "GET.COMMITS 9|hist" the bar is at 13 and the length is 18, so the announced size
            // must be 18 - 13 - 1 = 4.
            if (bar != std::string::npos) {
                EXPECT_EQ(fx.srv.announced.back(), r.request.size() - bar - 1) << "row " << i;
            }
        } else {
            EXPECT_EQ(fx.srv.requests.size(), before) << "row " << i;
        }
    }
}

// The bytes of a COMMIT request as the streamed form sends them: the header announcing the
// body, a chunk for each of the memory file's pieces, the empty last chunk.
std::string commit_bytes(const mem_file& body)
{
    std::string out = "COMMIT 1027:12:0\n\x99";
    // The explicit lengths here and below are needed because a string built from a bare literal
    // would stop at its first zero byte.
    out += std::string("\0\0\0\x01", 4);
    // The body size as eight bytes, highest first: 3000 ends in 0x0b 0xb8. The header comes to 30
    // bytes in all.
    for (int i = 7; i >= 0; --i)
        out += static_cast<char>(body.size() >> (8 * i));
    // Each piece costs five bytes of framing, the last two being its length, so a piece must be
    // shorter than 65,536 bytes and never empty, or the loop would not advance. An empty body
    // skips the loop and gives 30 + 5 = 35 bytes.
    for (std::uint64_t off = 0; off < body.size();) {
        auto piece = body.map(off);
        out += std::string("\x80\0\0", 3) + static_cast<char>(piece.size() >> 8) +
               static_cast<char>(piece.size() & 0xff) + std::string(piece.data(), piece.size());
        off += piece.size();
    }
    return out + std::string("\x90\0\0\0\0", 5);
}

// A request whose whole message fits one TLS record (16,384 bytes) goes out as one record;
// larger ones are streamed as before. Either way the bytes are the same. The records are
// counted by OpenSSL's message callback on the raw server end.
TEST(TraceApi, SmallBodyGoesWithItsHeaderInOneRecord)
{
    // The largest body whose message just fits, found on the memory file's own pieces.
    std::size_t fit = 16384;
    // The framing depends on the number of pieces, 35 bytes plus 5 for each, so the limit is
    // searched for: with three pieces it would be 16384 - 35 - 15 = 16334.
    while (commit_bytes(make_mem_file(pattern(fit, 1))).size() > 16384)
        --fit;
    // One byte less usually shortens the message by one, but by six when it removes a piece, so
    // the search could step over the limit. The fit and fit + 1 rows mean something only if it is
    // hit exactly.
    ASSERT_EQ(commit_bytes(make_mem_file(pattern(fit, 1))).size(), 16384u);
    struct row {
        std::size_t size;
        bool one_record;
    };
    const row rows[] = {{0, true},   {1, true},        {3000, true},  {6000, true},
                        {fit, true}, {fit + 1, false}, {40000, false}};
    loopback lb;
    auto [ce, srv] = lb.connect();
    // Static because the callback is passed as a C function pointer, so its lambda cannot capture
    // anything.
    static int records = 0;
    SSL_set_msg_callback(srv->native_handle(), [](int write_p, int, int type, const void* buf,
                                                  std::size_t len, SSL*, void*) {
        // Counts incoming records only: write_p is 0 for received data, and the first of the five
        // header bytes is the record's content type.
        if (!write_p && type == SSL3_RT_HEADER && len == 5 &&
            static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
            ++records;
    });
    trace_api api;
    for (const row& r : rows) {
        SCOPED_TRACE("body of " + std::to_string(r.size) + " bytes");
        records = 0;
        mem_file body = make_mem_file(pattern(r.size, 2));
        // Computed before the body is moved into the call.
        const std::string want = commit_bytes(body);
        auto reply = api.commit(ce, vorn::delta_type::chg_prop_, std::move(body), 12, 0);
        std::string got(want.size(), '\0');
        bool read = false;
        // Completes only when got is full, so a message that is too short leaves read false and
        // stops the test at the assertion below.
        boost::asio::async_read(*srv, boost::asio::buffer(got),
                                [&](const error_code& ec, std::size_t) {
                                    EXPECT_FALSE(ec) << ec.message();
                                    read = true;
                                });
        ASSERT_TRUE(run_until(lb.ioc, [&] { return read; }));
        EXPECT_TRUE(got == want);
        if (r.one_record)
            EXPECT_EQ(records, 1);
        else
            EXPECT_GT(records, 2);
        // Twelve bytes, counting the two zeros at the end. The write refers to this local string,
        // which stays in scope while the reply is awaited.
        const std::string ok("OK 5:6:7\n\xcc\0\0", 12);
        boost::asio::async_write(*srv, boost::asio::buffer(ok),
                                 [](const error_code&, std::size_t) {});
        auto res = await(lb.ioc, std::move(reply));
        ASSERT_TRUE(res && *res);
        EXPECT_EQ(res->get().id, 6u);
    }
}

// After a transport failure the call gets the error; the next call gets bad_descriptor
// through the executor without sending anything.
TEST(TraceApi, FailedConnection)
{
    fixture fx;
    auto& ioc = fx.lb.ioc;
    // Closed before the client sends anything, so the first call meets a dead connection and not a
    // scripted reply.
    fx.srv.c->close();
    auto r1 = await(ioc, fx.api.login(fx.ce, "u", "p"));
    // The optional must hold a value: the call has to finish with a failure, not hang until the
    // wait runs out.
    ASSERT_TRUE(r1.has_value());
    ASSERT_FALSE(*r1);
    std::error_code e1 = r1->error();
    // Any nonzero code will do for the transport failure itself; only the second call is held to a
    // particular error.
    EXPECT_TRUE(e1.value() != 0) << e1.message();
    auto r2 = await(ioc, fx.api.get_model(fx.ce));
    ASSERT_TRUE(r2.has_value());
    ASSERT_FALSE(*r2);
    EXPECT_EQ(r2->error().value(), boost::asio::error::bad_descriptor);
}

} // namespace
