// The connection over loopback TLS: a large body, and small request/reply round trips on 1 and
// 100 connections, each against a raw Asio TLS stream doing the same work in the same run.
// Both ends run on one thread, so the CPU figures cover sender and receiver together.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "vorn-test/tls-certs.hh"
#include "vorn/detail/connection.hh"
#include "vorn/tls-client.hh"

#include <cstdlib>
#include <functional>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using impl = vorn::connection::impl;
using stream_type = impl::stream_type;
using vorn::make_op;

// Each body write and read buffer has this size, and body_bytes() counts in it, so a total is a
// whole number of pieces. body_baseline ends its writes on sent == total, which it reaches exactly
// only because of that.
const std::size_t PIECE = 1 << 20;

// User plus system time of the whole process, all threads included; the callers use differences of
// two calls. Seconds and microseconds are summed apart: 1.6 s user and 2.7 s system give 3 +
// 1300000 / 1e6 = 4.3.
double cpu_seconds()
{
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The event loop and what both ends share. Members are destroyed in reverse order, so ioc must
// stay first: the acceptor uses it until its own end. The benchmarks declare their world before
// the pairs for the same reason.
struct world {
    boost::asio::io_context ioc;
    ssl::context sctx = vorn::test::server_context();
    ssl::context cctx = vorn::test::client_context();
    // Port 0 lets the kernel choose a free port, which the clients read back from
    // local_endpoint().
    tcp::acceptor acc{ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};

    // Runs handlers one at a time on the calling thread and tests pred before each, so it can
    // return with others still queued. The caller must have started work that will make pred true.
    void run_until(const std::function<bool()>& pred)
    {
        // A context that ran out of work stays stopped, and run_one() would then do nothing.
        ioc.restart();
        while (!pred())
            ioc.run_one();
    }

    // A raw TLS pair: client and server streams, handshaken.
    std::pair<std::shared_ptr<stream_type>, std::shared_ptr<stream_type>> raw_pair()
    {
        auto cli = std::make_shared<stream_type>(ioc, cctx);
        auto srv = std::make_shared<stream_type>(ioc, sctx);
        // ALPN's wire form is a length byte and then the name: 8 counts "vorn/1.1", and with no
        // terminator sizeof gives 9. This and the host name go out in the ClientHello, so both
        // must be set before the handshake starts.
        static const unsigned char protos[] = {8, 'v', 'o', 'r', 'n', '/', '1', '.', '1'};
        SSL_set_alpn_protos(cli->native_handle(), protos, sizeof protos);
        SSL_set_tlsext_host_name(cli->native_handle(), "localhost");
        // Counts the finished handshakes, one per side. The handlers hold references to it and to
        // the streams, which stay valid because run_until() waits for both.
        int done = 0;
        acc.async_accept(srv->lowest_layer(), [&](const error_code&) {
            srv->async_handshake(ssl::stream_base::server, [&](const error_code&) { ++done; });
        });
        cli->lowest_layer().async_connect(acc.local_endpoint(), [&](const error_code&) {
            cli->lowest_layer().set_option(tcp::no_delay(true));
            cli->async_handshake(ssl::stream_base::client, [&](const error_code&) { ++done; });
        });
        run_until([&] { return done == 2; });
        srv->lowest_layer().set_option(tcp::no_delay(true));
        return {cli, srv};
    }

    // Our connections: the client over a raw client stream's socket is not possible, so the
    // client end connects and handshakes itself.
    std::pair<vorn::client_end, vorn::server_end> our_pair()
    {
        auto* c = new impl(ioc.get_executor(), cctx);
        vorn::client_end ce(c);
        c->set_peer_host("localhost");
        auto srv = std::make_shared<stream_type>(ioc, sctx);
        int done = 0;
        acc.async_accept(srv->lowest_layer(), [&](const error_code&) {
            srv->async_handshake(ssl::stream_base::server, [&](const error_code&) { ++done; });
        });
        c->do_connect_cli(
            acc.local_endpoint(), make_op<impl::ConnOp>([&, c](auto&, const error_code&) {
                c->do_handshake_cli(
                    make_op<impl::CliHsOp>([&](auto&, const error_code&,
                                               const vorn::connection::msg_hdr_in&) { ++done; }));
            }));
        run_until([&] { return done == 2; });
        // The server side handshakes as a bare Asio stream and is wrapped only now that it is
        // established.
        return {std::move(ce), vorn::server_end(new impl(srv, true))};
    }
};

impl::MsgHdr hdr(const char* text)
{
    impl::MsgHdr h;
    h.do_format(text);
    h.finish();
    return h;
}

std::uint64_t body_bytes()
{
    const char* env = std::getenv("VORN_BENCH_BODY_MIB");
    return vorn::bench::sized<std::uint64_t>(env ? std::strtoull(env, nullptr, 10) : 1024, 4) *
           PIECE;
}

// cpu is the sum over all iterations, hence the factor in mb. A MB is 10^6 bytes here: one
// iteration of 1024 MiB is 1073.7 MB, so 2 s of CPU make about 1863 us per MB.
void report(benchmark::State& state, std::uint64_t bytes, double cpu)
{
    double mb = static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["cpu_us_per_MB"] = cpu * 1e6 / mb;
}

void body_baseline(benchmark::State& state)
{
    world w;
    auto [cli, srv] = w.raw_pair();
    std::vector<char> out(PIECE, 'b'), in(PIECE);
    std::uint64_t total = body_bytes();
    double cpu = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds();
        std::uint64_t sent = 0, got = 0;
        // Each completion starts the next write, so one is in flight at a time. The handlers refer
        // to write itself and to the counters, which live for one iteration.
        std::function<void()> write = [&] {
            if (sent == total)
                return;
            boost::asio::async_write(*cli, boost::asio::buffer(out),
                                     [&](const error_code&, std::size_t n) {
                                         sent += n;
                                         write();
                                     });
        };
        std::function<void()> read = [&] {
            srv->async_read_some(boost::asio::buffer(in), [&](const error_code& ec, std::size_t n) {
                got += n;
                if (!ec && got < total)
                    read();
            });
        };
        write();
        read();
        // Both conditions are needed: the reader can have the whole body before the last write's
        // handler has run, and that handler still touches sent and write.
        w.run_until([&] { return got >= total && sent == total; });
        cpu += cpu_seconds() - c0;
    }
    report(state, total, cpu);
}

void body_vorn(benchmark::State& state)
{
    world w;
    auto [ce, se] = w.our_pair();
    std::vector<char> out(PIECE, 'b'), in(PIECE);
    std::uint64_t total = body_bytes();
    double cpu = 0;
    for (auto _ : state) {
        double c0 = cpu_seconds();
        std::uint64_t sent = 0, got = 0;
        bool replied = false;
        impl* c = ce.get();
        impl* s = se.get();
        std::function<void()> write = [&] {
            // For 4 MiB the writes start at 0, 1, 2 and 3 MiB, and 3 + 1 >= 4 marks the fourth as
            // the last. The handler copies the flag because it runs after this call has returned.
            bool last = sent + PIECE >= total;
            c->do_write_str(make_op<impl::SendChkOp>(
                [&, last](auto&, const error_code&, unsigned long long n) {
                    sent += n;
                    if (!last)
                        write();
                },
                out.data(), PIECE, last));
        };
        // Reads until the first ec, which is also how the end of the body shows, and only then
        // sends the reply.
        std::function<void()> read = [&] {
            s->do_read_str(make_op<impl::ReadStrOp>(
                [&](auto&, const error_code& ec, unsigned long long n) {
                    got += n;
                    if (!ec)
                        return read();
                    s->do_send_res(make_op<impl::SendHdrOp>([](auto&, const error_code&) {},
                                                            hdr("OK"), nullptr));
                },
                in.data(), in.size()));
        };
        s->do_recv_req(make_op<impl::RecvHdrOp>(
            [&](auto&, const error_code&, const vorn::connection::msg_hdr_in&) { read(); }));
        impl::MsgHdr h;
        h.do_format("COMMIT");
        h.finish();
        // The body starts only once the header's send has completed, and the receive for the reply
        // is already waiting by then.
        c->do_send_req(make_op<impl::SendHdrOp>(
            [&](auto&, const error_code&) {
                c->do_recv_res(make_op<impl::RecvHdrOp>(
                    [&](auto&, const error_code&, const vorn::connection::msg_hdr_in&) {
                        replied = true;
                    }));
                write();
            },
            std::move(h), 1, static_cast<unsigned long long>(total)));
        // The reply stands for the whole transfer, since the server sends it after its read loop
        // has ended. The time therefore includes a header each way, which the baseline does not
        // have.
        w.run_until([&] { return replied; });
        cpu += cpu_seconds() - c0;
    }
    report(state, total, cpu);
}

// Small round trips: every connection sends "GET.STATE" and waits for "OK", `rounds` times.
void rtt_baseline(benchmark::State& state)
{
    world w;
    int nconn = static_cast<int>(state.range(0));
    std::vector<std::pair<std::shared_ptr<stream_type>, std::shared_ptr<stream_type>>> pairs;
    for (int i = 0; i < nconn; ++i)
        pairs.push_back(w.raw_pair());
    // The total is shared out, so both arguments make the same number of trips: 20000 rounds on 1
    // connection, or 200 on each of 100.
    const int rounds = vorn::bench::sized(20000, 200) / nconn;
    // The literal's implicit terminator is sent too: 9 letters, the newline, 0xCC, the written
    // zero and the terminator make 13 bytes, and the reply makes 2 + 4 = 6. Each read asks for
    // exactly that count.
    static const char req[] = "GET.STATE\n\xCC\0";
    static const char rep[] = "OK\n\xCC\0";
    std::int64_t trips = 0;
    for (auto _ : state) {
        int left = nconn;
        std::vector<int> todo(nconn, rounds);
        std::vector<std::array<char, 64>> cbuf(nconn), sbuf(nconn);
        std::vector<std::function<void()>> go(nconn);
        for (int i = 0; i < nconn; ++i) {
            auto& [cli, srv] = pairs[i];
            go[i] = [&, i, cli = cli.get(), srv = srv.get()] {
                // With rounds = 2 the test sees 2 and 1, which make two trips, and then 0, which
                // ends the chain. So left falls once per connection.
                if (todo[i]-- == 0) {
                    --left;
                    return;
                }
                boost::asio::async_write(*cli, boost::asio::buffer(req, 13),
                                         [](const error_code&, std::size_t) {});
                boost::asio::async_read(
                    *srv, boost::asio::buffer(sbuf[i].data(), 13),
                    [&, i, cli, srv](const error_code&, std::size_t) {
                        boost::asio::async_write(*srv, boost::asio::buffer(rep, 6),
                                                 [](const error_code&, std::size_t) {});
                        boost::asio::async_read(*cli, boost::asio::buffer(cbuf[i].data(), 6),
                                                [&, i](const error_code&, std::size_t) {
                                                    ++trips;
                                                    go[i]();
                                                });
                    });
            };
            go[i]();
        }
        w.run_until([&] { return left == 0; });
    }
    state.counters["trips_per_s"] =
        benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
}

void rtt_vorn(benchmark::State& state)
{
    world w;
    int nconn = static_cast<int>(state.range(0));
    std::vector<std::pair<vorn::client_end, vorn::server_end>> pairs;
    for (int i = 0; i < nconn; ++i)
        pairs.push_back(w.our_pair());
    const int rounds = vorn::bench::sized(20000, 200) / nconn;
    std::int64_t trips = 0;
    for (auto _ : state) {
        int left = nconn;
        std::vector<int> todo(nconn, rounds);
        std::vector<std::function<void()>> go(nconn), serve(nconn);
        for (int i = 0; i < nconn; ++i) {
            impl* c = pairs[i].first.get();
            impl* s = pairs[i].second.get();
            // The next receive starts without waiting for the reply's send to finish, so one is
            // still parked when the client's chain ends. An error returns without starting
            // another.
            serve[i] = [&, i, s] {
                s->do_recv_req(make_op<impl::RecvHdrOp>(
                    [&, i, s](auto&, const error_code& ec, const vorn::connection::msg_hdr_in&) {
                        if (ec)
                            return;
                        s->do_send_res(make_op<impl::SendHdrOp>([](auto&, const error_code&) {},
                                                                hdr("OK"), nullptr));
                        serve[i]();
                    }));
            };
            go[i] = [&, i, c] {
                if (todo[i]-- == 0) {
                    --left;
                    return;
                }
                c->do_send_req(make_op<impl::SendHdrOp>(
                    [&, i, c](auto&, const error_code&) {
                        c->do_recv_res(make_op<impl::RecvHdrOp>(
                            [&, i](auto&, const error_code&, const vorn::connection::msg_hdr_in&) {
                                ++trips;
                                go[i]();
                            }));
                    },
                    hdr("GET.STATE"), nullptr));
            };
            serve[i]();
            go[i]();
        }
        w.run_until([&] { return left == 0; });
        for (auto& p : pairs)
            p.second->close(); // ends the parked receivers
        // The parked handlers refer to serve, which dies with the iteration, so they have to run
        // here. poll() runs what is ready without blocking, but does nothing on a stopped context,
        // hence the restart().
        w.ioc.restart();
        w.ioc.poll();
    }
    state.counters["trips_per_s"] =
        benchmark::Counter(static_cast<double>(trips), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(body_baseline)
    ->Name("body/baseline")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(body_vorn)
    ->Name("body/vorn")
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(rtt_baseline)
    ->Name("rtt/baseline")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Iterations(1) has to stay: rtt_vorn makes its pairs before the loop and closes the server ends
// inside it, so a second iteration would find them closed.
BENCHMARK(rtt_vorn)
    ->Name("rtt/vorn")
    ->Arg(1)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.7);
}
