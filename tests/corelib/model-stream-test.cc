// ctest-labels: tsan
// GET.MODEL's body read while it arrives: a raw TLS peer writes the reply in pieces with pauses
// or breaks off inside it, a thread reads the body's stream buffer meanwhile, and the start of a
// model decodes a snapshot that way.
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/model-builder.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn-test/tls-fixture.hh"
#include "vorn/body-stream.hh"
#include "vorn/model-start.hh"
#include "vorn/trace-api.hh"

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vorn::test;
using vorn::client_end;
using vorn::likely;
using vorn::mem_file;
using vorn::trace_api;

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 4099) % 251);
    return s;
}

std::string big_endian(std::uint64_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

const std::string request = std::string("GET.MODEL\n\xcc\0\0", 13);
const std::string not_found = std::string("NO Not found.\n\xcc\0\0", 17);

// "OK" announcing the body, the body in chunks of at most 16,384 bytes, the empty last chunk.
std::string ok_reply(const std::string& body)
{
    std::string out = "OK\n\x99" + std::string(4, '\0') + big_endian(body.size(), 8);
    for (std::size_t off = 0; off < body.size(); off += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, body.size() - off);
        out += std::string("\x80\0\0", 3) + big_endian(n, 2) + body.substr(off, n);
    }
    return out + std::string("\x90\0\0\0\0", 5);
}

template <class R>
std::optional<likely<R>> await(boost::asio::io_context& ioc, vorn::future<R>&& f)
{
    std::optional<likely<R>> out;
    f.async_wait(ioc.get_executor(), [&](likely<R>&& l) { out.emplace(std::move(l)); });
    run_until(ioc, [&] { return out.has_value(); });
    return out;
}

// The server end of a loopback connection, written by hand.
struct peer {
    loopback lb;
    client_end ce;
    std::shared_ptr<stream_type> srv;
    trace_api api;

    peer() { std::tie(ce, srv) = lb.connect(); }

    void expect_request()
    {
        std::string got(request.size(), '\0');
        bool done = false;
        boost::asio::async_read(*srv, boost::asio::buffer(got), [&](const error_code& ec, auto) {
            EXPECT_FALSE(ec) << ec.message();
            done = true;
        });
        ASSERT_TRUE(run_until(lb.ioc, [&] { return done; }));
        EXPECT_EQ(got, request);
    }
    void send(const std::string& bytes)
    {
        bool done = false;
        boost::asio::async_write(*srv, boost::asio::buffer(bytes), [&](const error_code& ec, auto) {
            EXPECT_FALSE(ec) << ec.message();
            done = true;
        });
        ASSERT_TRUE(run_until(lb.ioc, [&] { return done; }));
    }
    // The call is made again on the same connection: it is usable after the body.
    void expect_usable()
    {
        auto f = api.get_model_stream(ce);
        expect_request();
        send(not_found);
        auto r = await(lb.ioc, std::move(f));
        ASSERT_TRUE(r && *r);
        EXPECT_FALSE(r->get().body);
    }
};

// Reads a stream buffer on a thread of its own in reads of mixed sizes, as a pool job would; a
// read waits until it is whole, so the count lags by up to one read.
struct drain {
    static constexpr std::size_t longest = 70000;
    std::atomic<std::size_t> got{0};
    std::atomic<bool> ended{false};
    std::string bytes, error;
    std::thread t;

    explicit drain(std::unique_ptr<vorn::Streambuf> sb)
        : t([this, sb = std::move(sb)] {
              const std::size_t sizes[] = {1, 7, 5000, longest, 300};
              std::vector<char> buf(longest);
              try {
                  for (std::size_t i = 0;; ++i) {
                      const auto want = static_cast<std::streamsize>(sizes[i % 5]);
                      const std::streamsize n = sb->sgetn(buf.data(), want);
                      bytes.append(buf.data(), static_cast<std::size_t>(n));
                      got += static_cast<std::size_t>(n);
                      if (n < want)
                          break;
                  }
              } catch (const std::system_error& e) {
                  error = e.what();
              }
              ended = true;
          })
    {
    }
    ~drain()
    {
        if (t.joinable())
            t.join();
    }
};

// The body comes in pieces cut anywhere (inside chunk heads too); the reader has every byte
// sent so far before the next piece goes out, and the whole body follows at its end.
TEST(ModelStream, ReaderTakesTheBodyWhileItArrives)
{
    peer p;
    const std::string body = pattern(2'500'000); // past the memory file's small blocks
    const std::string wire = ok_reply(body);
    const std::size_t head = 3 + 13;
    auto f = p.api.get_model_stream(p.ce);
    p.expect_request();
    const std::size_t cuts[] = {head + 3, head + 100'000, head + 16389 * 20 + 2, head + 2'200'000,
                                wire.size() - 4};
    std::size_t sent = 0;
    std::optional<likely<trace_api::get_model_stream_result>> r;
    std::optional<drain> d;
    std::optional<vorn::future<mem_file>> whole;
    for (std::size_t cut : cuts) {
        p.send(wire.substr(sent, cut - sent));
        sent = cut;
        if (!r) {
            r = await(p.lb.ioc, std::move(f));
            ASSERT_TRUE(r && *r);
            ASSERT_TRUE(r->get().body);
            whole.emplace(std::move(r->get().body->whole));
            d.emplace(std::move(r->get().body->reader));
        }
        // The data bytes before the cut, as far as the reads have completed: a read's room is
        // a memory-file block of 4 KiB, past 2 MiB 64 KiB of one.
        const std::size_t x = cut - head;
        std::size_t data = x / 16389 * 16384 + std::max<std::size_t>(x % 16389, 5) - 5;
        data -= data % (data < (std::size_t{2} << 20) ? 4096 : 65536);
        ASSERT_TRUE(run_until(p.lb.ioc, [&] { return d->got + drain::longest > data; }))
            << "cut at " << cut;
        EXPECT_FALSE(d->ended);
    }
    p.send(wire.substr(sent));
    auto w = await(p.lb.ioc, std::move(*whole));
    ASSERT_TRUE(run_until(p.lb.ioc, [&] { return d->ended.load(); }));
    d.reset();
    ASSERT_TRUE(w && *w);
    EXPECT_TRUE(read_all(w->get()) == body);
    p.expect_usable();
}

// A body that breaks off: the reader gets what arrived, then the transport's error, and so
// does the whole body's future.
TEST(ModelStream, BrokenBodyFailsTheReader)
{
    peer p;
    const std::string body = pattern(200'000);
    const std::string wire = ok_reply(body);
    auto f = p.api.get_model_stream(p.ce);
    p.expect_request();
    p.send(wire.substr(0, 3 + 13 + 16389 * 3));
    auto r = await(p.lb.ioc, std::move(f));
    ASSERT_TRUE(r && *r && r->get().body);
    auto whole = std::move(r->get().body->whole);
    drain d(std::move(r->get().body->reader));
    const std::size_t sent = 3 * 16384;
    ASSERT_TRUE(run_until(p.lb.ioc, [&] { return d.got + drain::longest > sent; }));
    p.srv->lowest_layer().close();
    auto w = await(p.lb.ioc, std::move(whole));
    ASSERT_TRUE(run_until(p.lb.ioc, [&] { return d.ended.load(); }));
    d.t.join();
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    EXPECT_FALSE(d.error.empty());
    // The read under way when the body broke off is lost with the error.
    EXPECT_TRUE(d.bytes == body.substr(0, d.bytes.size()));
    EXPECT_LE(d.bytes.size(), sent);
}

// What a reader reports as left while the body arrives: the announced size, which loaders
// reserve by, unless there is none, it was too small, or it is beyond any memory; the exact
// rest once the body has ended.
TEST(ModelStream, BytesLeftFollowTheAnnouncedSize)
{
    struct row {
        std::uint64_t announced;
        std::size_t arrived;
        bool ended;
        std::int64_t left; // after reading 10 bytes
    };
    const row rows[] = {
        {1000, 100, false, 990}, {1000, 1000, false, 990}, {1000, 1200, false, -1},
        {0, 100, false, -1},     {~0ull, 100, false, -1},  {1000, 300, true, 290},
        {0, 300, true, 290},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(&r - rows);
        auto body = std::make_shared<vorn::body_stream>();
        body->announce(r.announced);
        for (std::size_t done = 0; done < r.arrived;) {
            auto room = body->room();
            const std::size_t n = std::min(room.size(), r.arrived - done);
            std::memset(room.data(), 'x', n);
            body->commit(n);
            done += n;
        }
        if (r.ended)
            body->finish();
        auto sb = body->reader();
        char buf[10];
        ASSERT_EQ(sb->sgetn(buf, 10), 10);
        EXPECT_EQ(sb->bytes_left(), r.left);
    }
}

// The start of a model decodes the snapshot while it arrives. A body longer than the record is
// read to its end; one that breaks off fails the start with the pending layer empty, also when
// the record had loaded before the break.
TEST(ModelStream, StartLoadsWhileTheSnapshotArrives)
{
    model_builder b;
    std::vector<vorn::node_attr> points;
    for (int i = 0; i < 20000; ++i)
        points.push_back(at(i, i % 7));
    b.chain(1, points);
    const std::string snapshot = read_all(vorn::edge_model::view(b.m).dump_state(1));
    const std::string body = snapshot + pattern(300'000);
    const std::string wire = ok_reply(body);
    const std::size_t record_end = 3 + 13 + snapshot.size() + 5 * (snapshot.size() / 16384 + 1);
    struct row {
        const char* name;
        std::size_t sent; // the wire bytes sent before the rest, or the break
        bool breaks;
    };
    const row rows[] = {{"whole, in two pieces", record_end / 2, false},
                        {"breaks inside the record", record_end / 2, true},
                        {"breaks after the record", record_end + 150'000, true}};
    boost::asio::thread_pool pool(2);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        peer p;
        temp_dir dir;
        vorn::edge_model m;
        auto f = vorn::fiber(p.lb.ioc.get_executor(), [&](vorn::fiber_ctx& ctx) {
            return vorn::load_start_state(ctx, pool, p.api, p.ce, m, dir.path() / "cache", 5)
                .value_or(99);
        });
        p.expect_request();
        p.send(wire.substr(0, r.sent));
        if (r.breaks)
            p.srv->lowest_layer().close();
        else
            p.send(wire.substr(r.sent));
        auto n = await(p.lb.ioc, std::move(f));
        ASSERT_TRUE(n);
        vorn::edge_model::reader lock(m);
        if (r.breaks) {
            EXPECT_FALSE(*n);
            EXPECT_FALSE(m.has_pending());
        } else {
            ASSERT_TRUE(*n);
            EXPECT_EQ(n->get(), 1u);
            EXPECT_TRUE(m.has_pending());
        }
        if (!r.breaks)
            p.expect_usable();
    }
}

} // namespace
