// The receive state machine against a scripted peer that writes the bytes in chosen pieces
// (each piece one TLS record, so each split is seen by the receiver): every message split at
// every byte position and one byte at a time, and the framing violations.
#include "vorn-test/seed.hh"
#include "vorn-test/tls-fixture.hh"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorn::test;
using vorn::connection;
using vorn::make_op;
using vorn::server_end;

// Records each request the server end receives as "line" or "line=data", answers it with a
// header-only "OK" and waits for the next one.
struct recorder {
    // Does not own the connection: the test's server_end keeps it alive. The handlers capture
    // this, so a recorder has to stay at one address while a receive is pending.
    impl* c;
    std::vector<std::string> got;
    std::string err, line, data;
    bool has_data = false;
    // Smaller than the larger bodies, so that one body takes many reads: 20000 bytes need at least
    // 26.
    char buf[777];

    // Goes round through read and finish, each started from the handler before it. The first error
    // sets err and registers nothing more, so the tests wait for enough entries in got or a
    // non-empty err.
    void recv()
    {
        c->do_recv_req(make_op<impl::RecvHdrOp>(
            [this](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
                if (ec) {
                    err = ec.message();
                    return;
                }
                line = std::string(h.line());
                has_data = h.has_data;
                data.clear();
                // The state decides whether there is a body to read; has_data only picks the form
                // in which the request is recorded.
                if (c->in_state() == impl::ReqStOpen)
                    read();
                else
                    finish();
            }));
    }
    void read()
    {
        c->do_read_str(make_op<impl::ReadStrOp>(
            [this](impl::ReadStrOp&, const error_code& ec, unsigned long long n) {
                // Appended before ec is looked at, so that bytes handed over together with eof
                // would be kept as well.
                data.append(buf, n);
                // eof ends this body, not the connection, so the loop goes on to the next request.
                if (ec == boost::asio::error::eof)
                    return finish();
                if (ec) {
                    err = ec.message();
                    return;
                }
                read();
            },
            buf, sizeof buf));
    }
    void finish()
    {
        // An empty body still leaves the equals sign: "GET.STATE=" came with a body of no bytes,
        // "GET.CATALOG" with no body.
        got.push_back(has_data ? line + "=" + data : line);
        c->do_send_res(
            make_op<impl::SendHdrOp>([](auto&, const error_code&) {}, make_hdr("OK"), nullptr));
        recv();
    }
};

// Writes the pieces in order, each as one record, and reads (and drops) what comes back.
struct scripted_peer {
    std::shared_ptr<stream_type> s;
    std::shared_ptr<std::vector<std::string>> pieces = std::make_shared<std::vector<std::string>>();
    std::size_t next = 0;
    // written means that no further write will follow: it is set after the last piece, but also
    // when a write fails. closed is set by the first failed read.
    bool written = false, closed = false;
    char sink[4096];

    void start()
    {
        write_next();
        read_loop();
    }
    // Starts the next write from the handler of the previous one, so the pieces keep their order
    // and never share a write.
    void write_next()
    {
        if (next == pieces->size()) {
            written = true;
            return;
        }
        const std::string& p = (*pieces)[next++];
        // The buffer only points at the string, so the list has to be complete before start: a
        // push_back during a write could move it.
        boost::asio::async_write(*s, boost::asio::buffer(p),
                                 [this](const error_code& ec, std::size_t) {
                                     if (ec) {
                                         written = true;
                                         return;
                                     }
                                     write_next();
                                 });
    }
    void read_loop()
    {
        // Drains the answers, and is also how the peer learns that the server has closed the
        // socket.
        s->async_read_some(boost::asio::buffer(sink), [this](const error_code& ec, std::size_t) {
            if (ec) {
                closed = true;
                return;
            }
            read_loop();
        });
    }
};

// Big-endian, filled from the last byte back: 701 is 0x2BD, so s[7] becomes 0xBD, s[6] becomes
// 0x02 and the rest stay zero.
std::string be64(std::uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        s[i] = static_cast<char>(v & 0xff);
    return s;
}

// Five bytes of header, then the data. The size takes the last two, high byte first: 700 gives
// 0x02 0xBC. Data must stay below 65536 bytes, as higher bits of the size are dropped.
std::string chunk(const std::string& data, bool last)
{
    std::string s;
    s += static_cast<char>(last ? 0x90 : 0x80);
    s += '\0';
    s += '\0';
    s += static_cast<char>(data.size() >> 8);
    s += static_cast<char>(data.size() & 0xff);
    return s + data;
}

// Repeats only after 251 bytes, so lost, doubled or shifted bytes show up in a comparison. With
// seed 3 it begins 3, 134, 14. Longer bodies contain line feeds and the values used as frame
// markers, which a receiver must not act on inside a body.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// The length is given because the literal contains zero bytes; without it the string would end
// after the first byte.
const std::string HDR_ONLY("\xCC\0\0", 3);

// The bytes on the wire and the entry that recorder must make of them.
struct message {
    std::string bytes, expect;
};

std::vector<message> messages()
{
    std::vector<message> m;
    m.push_back({"GET.CATALOG\n" + HDR_ONLY, "GET.CATALOG"});
    // The leading line feed is an empty line, which the receiver skips: it does not appear in the
    // expected entry.
    m.push_back({"\nLOGIN u:p\n" + HDR_ONLY, "LOGIN u:p"});
    // The last two of the seven bytes are the length of the body that follows, here 5 for "hello".
    m.push_back(
        {"SELECT x\n" + std::string("\xAA\0\0\0\x01\0\x05", 7) + "hello", "SELECT x=hello"});
    m.push_back({"GET.STATE\n" + std::string("\xAA\0\0\0\0\0\0", 7), "GET.STATE="});
    std::string body = pattern(700, 3);
    // 701 is the sum of the data, 700 bytes and the "Z". The line feeds between the chunks are
    // neither counted nor delivered, and the empty last chunk ends the body.
    m.push_back({"COMMIT 1027:12:0\n" + std::string("\x99\0\0\0\x01", 5) + be64(701) +
                     chunk(body, false) + "\n" + chunk("Z", false) + "\n" + chunk("", true),
                 "COMMIT 1027:12:0=" + body + "Z"});
    // The longest line used here: 2 + 509 characters and the line feed make 512 bytes.
    // FramingViolations sends 512 bytes without a line feed and expects "line too long".
    std::string line512 = "X " + std::string(509, 'a');
    m.push_back({line512 + "\n" + HDR_ONLY, line512});
    // The last chunk carries data itself, so no empty chunk follows.
    m.push_back(
        {"GET.COMMITS 5\n" + std::string("\x99\0\0\0\x01", 5) + be64(3) + chunk("abc", true),
         "GET.COMMITS 5=abc"});
    m.push_back({"FRAGMENT 1:2\n" + std::string("\x99\0\0\0\x01", 5) + be64(0) + chunk("", true),
                 "FRAGMENT 1:2="});
    return m;
}

TEST(ConnectionRecv, EveryMessageSplitAtEveryByte)
{
    loopback lb;
    auto [raw, se] = lb.connect_raw_client();
    recorder rec{se.get()};
    rec.recv();
    scripted_peer peer{raw};
    std::vector<std::string> expect;
    for (const auto& m : messages()) {
        // k is the length of the first piece, with 0 standing for the unsplit message. The 15
        // bytes of the first message give 15 entries here and one more from the bytewise pass
        // below, all on one connection.
        for (std::size_t k = 0; k < m.bytes.size(); ++k) {
            if (k == 0) {
                peer.pieces->push_back(m.bytes);
            } else {
                peer.pieces->push_back(m.bytes.substr(0, k));
                peer.pieces->push_back(m.bytes.substr(k));
            }
            expect.push_back(m.expect);
        }
        for (char b : m.bytes)
            peer.pieces->push_back(std::string(1, b));
        expect.push_back(m.expect);
    }
    peer.start();
    // Stopping on err as well makes a failure show at once instead of after the full wait.
    ASSERT_TRUE(run_until(
        lb.ioc, [&] { return rec.got.size() >= expect.size() || !rec.err.empty(); },
        std::chrono::seconds(120)));
    EXPECT_EQ(rec.err, "");
    ASSERT_EQ(rec.got.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i)
        ASSERT_EQ(rec.got[i], expect[i]) << "message " << i;
}

// Many messages back to back, bodies up to full chunks among them, so that items are cut at the
// buffer's end and the buffer is compacted between them: the stream written whole (full
// records) and cut at random places.
TEST(ConnectionRecv, BackToBackMessagesInLargeRecords)
{
    // big does not fit one chunk and is cut into 16384 and 3616 bytes; full fills exactly one,
    // which is also the last.
    std::string big = pattern(20000, 7), full = pattern(16384, 8);
    std::vector<message> ms = messages();
    ms.push_back({"COMMIT 1:2:3\n" + std::string("\x99\0\0\0\x01", 5) + be64(big.size()) +
                      chunk(big.substr(0, 16384), false) + chunk(big.substr(16384), false) +
                      chunk("", true),
                  "COMMIT 1:2:3=" + big});
    ms.push_back({"FRAGMENT 3:4\n" + std::string("\x99\0\0\0\x01", 5) + be64(full.size()) +
                      chunk(full, true),
                  "FRAGMENT 3:4=" + full});
    std::string stream;
    std::vector<std::string> expect;
    for (int round = 0; round < 6; ++round)
        for (std::size_t i = 0; i < ms.size(); ++i) {
            const message& m = ms[(i * 5 + round) % ms.size()];
            stream += m.bytes;
            expect.push_back(m.expect);
        }
    // One generator serves the whole test, so the cuts follow from the seed.
    std::mt19937 rng(vorn::test::test_seed());
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "one write" : "random pieces");
        loopback lb;
        auto [raw, se] = lb.connect_raw_client();
        recorder rec{se.get()};
        rec.recv();
        scripted_peer peer{raw};
        for (std::size_t off = 0; off < stream.size();) {
            // Random pieces are 1 to 24000 bytes long; the 1 keeps the loop moving. A TLS record
            // holds at most 16384 bytes, so a longer piece spans several. substr shortens the
            // final piece, and off may then pass the end.
            std::size_t n = whole ? stream.size() : 1 + rng() % 24000;
            peer.pieces->push_back(stream.substr(off, n));
            off += n;
        }
        peer.start();
        ASSERT_TRUE(
            run_until(lb.ioc, [&] { return rec.got.size() >= expect.size() || !rec.err.empty(); }));
        EXPECT_EQ(rec.err, "");
        ASSERT_EQ(rec.got.size(), expect.size());
        for (std::size_t i = 0; i < expect.size(); ++i)
            ASSERT_EQ(rec.got[i], expect[i]) << "message " << i;
    }
}

// A violation fails the connection: the waiting receiver gets the text, the socket is closed,
// and later calls complete with bad_descriptor through the executor.
TEST(ConnectionRecv, FramingViolations)
{
    // whole and bytewise are the error texts for the bytes sent in one piece and one at a time;
    // they differ only for "1OK". closes tells whether the send side must fail and the socket
    // close too.
    struct row {
        std::string bytes;
        const char* whole;
        const char* bytewise;
        bool closes;
    };
    // Declares 10 body bytes. The row that uses it sends 5 and then a new request line, so the
    // body is still open when that line arrives.
    const std::string body_hdr = "COMMIT 1\n" + std::string("\x99\0\0\0\x01", 5) + be64(10);
    const row rows[] = {
        {std::string(512, 'A'), "line too long", "line too long", true},
        {"1OK\n" + HDR_ONLY, "fail to parse", "fail to parse2", true},
        {"GET\n" + std::string("\x10\0\0", 3), "unknown char", "unknown char", true},
        {"GET\n" + std::string("\x80\0\0", 3), "unknown type", "unknown type", true},
        {std::string("\xD0\0\0", 3), "unknown state", "unknown state", true},
        {std::string("\xE5\0\0", 3), "unknown state", "unknown state", true},
        {std::string("\xF7", 1), "unknown state", "unknown state", true},
        {"*GET\n" + HDR_ONLY, "marked header", "marked header", true},
        {std::string("\x80\0\0\0\0", 5), "chunk outside a body", "chunk outside a body", true},
        {body_hdr + chunk("12345", false) + "GET\n" + HDR_ONLY, "header inside a body",
         "header inside a body", true},
        {std::string("\xCC\0\0", 3), "Bad file descriptor", "Bad file descriptor", false},
    };
    loopback lb;
    for (const auto& r : rows) {
        for (bool bytewise : {false, true}) {
            auto [raw, se] = lb.connect_raw_client();
            recorder rec{se.get()};
            rec.recv();
            scripted_peer peer{raw};
            if (bytewise)
                for (char b : r.bytes)
                    peer.pieces->push_back(std::string(1, b));
            else
                peer.pieces->push_back(r.bytes);
            peer.start();
            const char* want = bytewise ? r.bytewise : r.whole;
            ASSERT_TRUE(run_until(lb.ioc, [&] { return !rec.err.empty(); }));
            EXPECT_EQ(rec.err, want) << r.bytes.size() << " bytes, bytewise " << bytewise;
            EXPECT_EQ(se->recv_state(), impl::ConnStErr);
            if (r.closes) {
                EXPECT_EQ(se->send_state(), impl::ConnStErr);
                EXPECT_TRUE(run_until(lb.ioc, [&] { return peer.closed; }));
            }
            // A call on the failed side completes through the executor, never inside the call.
            bool returned = false, inline_call = false, done = false;
            // returned is set only after the call is back, so a handler run inside the call would
            // still see false and set inline_call.
            se->do_recv_req(make_op<impl::RecvHdrOp>(
                [&](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
                    inline_call = !returned;
                    EXPECT_EQ(ec, boost::asio::error::bad_descriptor);
                    EXPECT_EQ(h.ptr, nullptr);
                    done = true;
                }));
            returned = true;
            EXPECT_TRUE(run_until(lb.ioc, [&] { return done; }));
            EXPECT_FALSE(inline_call);
            // Ends the peer's read loop also in the row where the server leaves the socket open.
            raw->lowest_layer().close();
            // The read handler points at peer, which goes away with this iteration, so its error
            // has to be delivered first.
            run_until(lb.ioc, [&] { return peer.closed; });
        }
    }
}

} // namespace

namespace {

// Whatever bytes a peer sends before it goes away, the waiting receiver completes: with the
// requests that were well formed and then an error, never hanging and never crashing.
TEST(ConnectionRecv, RandomBytesNeverLeaveTheReceiverWaiting)
{
    unsigned seed = vorn::test::test_seed();
    // The generator runs on through all rounds, so repeating a later round takes the same seed and
    // the rounds before it.
    std::mt19937 rng(seed);
    // Yields 0 to n - 1; n must not be 0.
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(rng());
        return s;
    };
    // Drawn with pick(8), which has to change with the number of words. The empty word gives a
    // bare line feed.
    const char* words[] = {"GET.CATALOG", "OK", "COMMIT 1:2", "x", "A.B c", "1OK", "*X", ""};
    loopback lb;
    for (int round = 0; round < 150; ++round) {
        std::string in;
        for (unsigned parts = 1 + pick(6); parts--;) {
            switch (pick(7)) {
            case 0:
                in += std::string(words[pick(8)]) + "\n";
                break;
            case 1:
                in += HDR_ONLY;
                break;
            case 2: {
                // At most 39 bytes, so the size fits the low length byte and the high one stays 0.
                std::string s = bytes(pick(40));
                in += std::string("\xAA\0\0\0\0", 5) + static_cast<char>(0) +
                      static_cast<char>(s.size()) + s;
                break;
            }
            case 3:
                in += std::string("\x99\0\0\0\x01", 5) + be64(pick(100000));
                break;
            case 4:
                in += chunk(bytes(pick(300)), pick(2) == 0);
                break;
            case 5:
                in += "\n";
                break;
            default:
                in += bytes(1 + pick(20));
            }
        }
        auto [raw, se] = lb.connect_raw_client();
        recorder rec{se.get()};
        rec.recv();
        scripted_peer peer{raw};
        for (std::size_t off = 0; off < in.size();) {
            // Between 1 and all the remaining bytes, so off ends exactly at in.size().
            std::size_t n = 1 + pick(static_cast<unsigned>(in.size() - off));
            peer.pieces->push_back(in.substr(off, n));
            off += n;
        }
        peer.start();
        // The server may close on a violation before everything is sent, so either flag ends the
        // wait.
        ASSERT_TRUE(run_until(lb.ioc, [&] { return peer.written || peer.closed; }))
            << "seed " << seed << " round " << round;
        // Even well-formed input ends in an error now, which is why err must be set in every
        // round.
        raw->lowest_layer().close(); // the peer goes away
        ASSERT_TRUE(run_until(lb.ioc, [&] { return !rec.err.empty(); }))
            << "seed " << seed << " round " << round;
        run_until(lb.ioc, [&] { return peer.closed; });
    }
}

} // namespace

namespace {

// A request already buffered when the receiver registers is handed over through the executor,
// never inside do_recv_req.
TEST(ConnectionRecv, BufferedRequestIsDeliveredThroughTheExecutor)
{
    loopback lb;
    auto [raw, se] = lb.connect_raw_client();
    impl* s = se.get();
    scripted_peer peer{raw};
    // Sharing a record puts the second request in the receiver's buffer along with the first,
    // before anyone asks for it.
    peer.pieces->push_back("GET.STATE\n" + HDR_ONLY + "GET.MODEL\n" + HDR_ONLY); // one record
    peer.start();
    std::string first;
    s->do_recv_req(
        make_op<impl::RecvHdrOp>([&](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
            ASSERT_FALSE(ec);
            first = std::string(h.line());
        }));
    ASSERT_TRUE(run_until(lb.ioc, [&] { return !first.empty(); }));
    EXPECT_EQ(first, "GET.STATE");
    // The first request has to be answered before the next receive; the state check below shows
    // that the request side is back at its start.
    ASSERT_FALSE(send_sync(lb.ioc, s, true, make_hdr("OK"), nullptr));
    EXPECT_EQ(s->in_state(), impl::ReqStInit);
    bool returned = false, inside = false;
    std::string second;
    s->do_recv_req(
        make_op<impl::RecvHdrOp>([&](auto&, const error_code& ec, const connection::msg_hdr_in& h) {
            ASSERT_FALSE(ec);
            // True only if the handler runs before do_recv_req has returned.
            inside = !returned;
            second = std::string(h.line());
        }));
    returned = true;
    ASSERT_TRUE(run_until(lb.ioc, [&] { return !second.empty(); }));
    EXPECT_FALSE(inside);
    EXPECT_EQ(second, "GET.MODEL");
}

} // namespace
