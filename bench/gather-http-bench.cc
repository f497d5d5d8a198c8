// The server's HTTPS side over loopback, with the server in a child process of its own so that
// its memory can be read from /proc: a data GET of a 100 MB file against a raw TLS stream of the
// same file's bytes; 100 connections doing small data GETs in parallel against a bare TLS
// request/answer loop of the same sizes; a 700 MB data PUT against a raw TLS upload into a file,
// with the server's memory growth and the longest wait of another connection's small GETs
// during it; and the commit report of a 10^4-commit project against reading the same commits
// with the archive reader. Every baseline runs in the same run; the ratios are printed at the
// end.
#include "bench-run.hh"
#include "gather-util.hh"
#include "gather/model.hh"
#include "gather/server.hh"
#include "gather/stored-commit.hh"
#include "ratio-report.hh"
#include "vorn-test/run-tool.hh"
#include "vorn/archive.hh"
#include "vorn/asio-ssl.hh"
#include "vorn/delta.hh"
#include "vorn/streambuf.hh"
#include "vorn/tls-client.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using namespace vorn;
using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using vorn::bench::sized;

const std::size_t big_size = sized<std::size_t>(100u << 20, 1u << 20);
constexpr std::size_t small_size = 4096;
constexpr int n_small = 100;
const int parallel = sized(100, 4);
const int gets_per_client = sized(50, 5);
const std::size_t put_size = sized<std::size_t>(700u << 20, 2u << 20);
const std::uint32_t n_commits = sized(10000u, 100u);

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The small GETs measure one server thread's work a request. This machine's processors differ
// in speed, so both servers' I/O threads run on one and the same processor during those rows,
// and the clients on the others: which processor a server happens to land on does not decide
// the ratio.
struct cpu_split {
    cpu_set_t all;
    cpu_set_t server;
    cpu_set_t clients;
    bool on = false;

    cpu_split()
    {
        CPU_ZERO(&all);
        CPU_ZERO(&server);
        CPU_ZERO(&clients);
        if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
            return;
        int last = -1;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &all))
                last = c;
        CPU_SET(last, &server);
        clients = all;
        CPU_CLR(last, &clients);
        on = true;
    }

    // tid 0 is the calling thread.
    void pin(pid_t tid, const cpu_set_t& set) const
    {
        if (on)
            ::sched_setaffinity(tid, sizeof set, &set);
    }
};

const cpu_split& cpus()
{
    static const cpu_split s;
    return s;
}

void store_commit(gather_model& m, double x, double y)
{
    delta<delta_type::add_edge_> d;
    for (int i = 0; i < 3; ++i)
        d.nodes.push_back(node_attr{
            {node_attr::double_to_ipos(x + i), node_attr::double_to_ipos(y), 0}, misc_attr{0}});
    std::stringbuf sb;
    delta_traits<void, delta_type::add_edge_>::save(d, sb);
    store_edge(m, sb.str());
}

// The data directory and the server, a forked child running the server object.
struct world {
    vorn::test::temp_dir data; // first: removed once the server has ended
    fs::path dir = data.path();
    std::uint16_t port = 0;
    pid_t server = -1;
    ssl::context cctx{ssl::context::tls_client};
    std::string token;

    world()
    {
        make_data_dir(dir);
        std::ofstream(dir / "accounts") << entry_line("admin", 1, "bench-pw");
        std::ofstream(dir / "projects")
            << entry_line("data", 1, "bench-secret") << entry_line("report", 1, "bench-secret");
        {
            gather_model m((dir / "REPO" / "report.repo").string());
            for (std::uint32_t i = 0; i < n_commits; ++i)
                store_commit(m, 10.0 * (i % 1000), 10.0 * (i / 1000));
        }
        fs::create_directories(dir / "DATA" / "data" / "small");
        {
            std::string piece(1 << 20, '\0');
            for (std::size_t i = 0; i < piece.size(); ++i)
                piece[i] = static_cast<char>(i * 131 + 7);
            std::ofstream big(dir / "DATA" / "data" / "big.bin", std::ios::binary);
            for (std::size_t off = 0; off < big_size; off += piece.size())
                big.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            for (int i = 0; i < n_small; ++i)
                std::ofstream(dir / "DATA" / "data" / "small" / (std::to_string(i) + ".bin"),
                              std::ios::binary)
                    .write(piece.data() + i, small_size);
        }
        port = free_port();
        // No thread exists yet: the child may run the server object.
        server = ::fork();
        if (server == 0) {
            // The server ends with this process, also when it aborts.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            int log = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            try {
                gather_server s({dir.string(), "127.0.0.1", port});
                s.configure();
                s.run();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        cctx = make_client_tls_context((dir / "certificate").string());
        // Ready when the report project has been loaded and a log-in works.
        auto deadline = clock_type::now() + std::chrono::seconds(60);
        std::string last;
        for (;;) {
            try {
                auto c = connect();
                auto r = c.request(http::verb::post, "/api/login", "", "admin:bench-pw");
                std::size_t at = r.find("\"token\": \"");
                if (at == std::string::npos)
                    throw std::runtime_error("no token");
                token = r.substr(at + 10, r.find('"', at + 10) - at - 10);
                std::string stats;
                if (c.request(http::verb::get, "/api/stats/report", token, {}, &stats) == "200")
                    break;
            } catch (const std::exception& e) {
                last = e.what();
            }
            if (clock_type::now() > deadline) {
                std::fprintf(stderr, "the server did not start: %s\n", last.c_str());
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~world()
    {
        ::kill(server, SIGTERM);
        int st;
        ::waitpid(server, &st, 0);
    }

    // One keep-alive HTTPS connection with blocking calls.
    struct client {
        boost::asio::io_context ioc;
        ssl::stream<tcp::socket> s;
        boost::beast::flat_buffer buf;

        client(ssl::context& ctx, std::uint16_t p) : s(ioc, ctx)
        {
            SSL_set_tlsext_host_name(s.native_handle(), "localhost");
            s.set_verify_callback(ssl::host_name_verification("localhost"));
            s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), p});
            s.next_layer().set_option(tcp::no_delay(true));
            s.handshake(ssl::stream_base::client);
        }

        // Sends a request; returns the status code and stores a string body when asked.
        std::string request(http::verb verb, const std::string& target, const std::string& tok,
                            const std::string& body = {}, std::string* out = nullptr)
        {
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "localhost");
            if (!tok.empty())
                req.set(http::field::authorization, "Bearer " + tok);
            req.body() = body;
            req.prepare_payload();
            http::write(s, req);
            http::response_parser<http::string_body> p;
            p.body_limit(1u << 30);
            http::read(s, buf, p);
            if (out)
                *out = std::move(p.get().body());
            else if (verb == http::verb::post)
                return p.get().body();
            return std::to_string(p.get().result_int());
        }

        // A GET whose body is counted and dropped.
        std::size_t get_dropped(const std::string& target, const std::string& tok,
                                std::vector<char>& piece)
        {
            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, "localhost");
            req.set(http::field::authorization, "Bearer " + tok);
            http::write(s, req);
            http::response_parser<http::buffer_body> p;
            p.body_limit(std::uint64_t{1} << 32);
            http::read_header(s, buf, p);
            if (p.get().result_int() != 200)
                throw std::runtime_error("status " + std::to_string(p.get().result_int()));
            std::size_t got = 0;
            while (!p.is_done()) {
                p.get().body().data = piece.data();
                p.get().body().size = piece.size();
                error_code ec;
                http::read(s, buf, p, ec);
                if (ec && ec != http::error::need_buffer)
                    throw boost::system::system_error(ec);
                got += piece.size() - p.get().body().size;
            }
            return got;
        }
    };

    client connect() { return client(cctx, port); }
};

world* the_world = nullptr;

// A bare TLS server on a thread of this process: the baselines' other end.
struct raw_server {
    boost::asio::io_context io;
    ssl::context sctx{ssl::context::tls_server};
    tcp::acceptor acc{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    std::thread thread;

    raw_server()
    {
        sctx.use_certificate_chain_file((the_world->dir / "certificate").string());
        sctx.use_private_key_file((the_world->dir / "private.key").string(), ssl::context::pem);
    }
    ~raw_server()
    {
        io.stop();
        if (thread.joinable())
            thread.join();
    }
    std::uint16_t port() const { return acc.local_endpoint().port(); }
};

// Raw TLS: the server end reads the file in 1 MiB pieces and writes each to the stream; this
// end reads and drops.
void get_big_baseline(benchmark::State& state)
{
    raw_server rs;
    std::string file = (the_world->dir / "DATA" / "data" / "big.bin").string();
    rs.thread = std::thread([&] {
        ssl::stream<tcp::socket> s(rs.io, rs.sctx);
        rs.acc.accept(s.next_layer());
        s.handshake(ssl::stream_base::server);
        std::vector<char> piece(1 << 20);
        char go;
        while (boost::asio::read(s, boost::asio::buffer(&go, 1)) == 1 && go == 'g') {
            int fd = ::open(file.c_str(), O_RDONLY);
            ssize_t n;
            while ((n = ::read(fd, piece.data(), piece.size())) > 0)
                boost::asio::write(s,
                                   boost::asio::buffer(piece.data(), static_cast<std::size_t>(n)));
            ::close(fd);
        }
    });
    world::client c(the_world->cctx, rs.port());
    std::vector<char> in(1 << 20);
    for (auto _ : state) {
        boost::asio::write(c.s, boost::asio::buffer("g", 1));
        std::size_t got = 0;
        while (got < big_size)
            got += c.s.read_some(boost::asio::buffer(in));
    }
    boost::asio::write(c.s, boost::asio::buffer("q", 1));
    rs.thread.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(big_size * state.iterations()));
}

void get_big_vorn(benchmark::State& state)
{
    auto c = the_world->connect();
    std::vector<char> in(1 << 20);
    for (auto _ : state)
        if (c.get_dropped("/api/data/data/big.bin", the_world->token, in) != big_size)
            std::abort();
    state.SetBytesProcessed(static_cast<std::int64_t>(big_size * state.iterations()));
}

// 100 connections, each sending small GETs one after another; latencies of every request and
// the time from the start of the first to the end of the last (set-up left out).
std::vector<double> small_gets(std::uint16_t port, const std::string& token, double& seconds)
{
    std::vector<std::vector<double>> lat(parallel);
    std::vector<std::thread> ts;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < parallel; ++t)
        ts.emplace_back([&, t] {
            cpus().pin(0, cpus().clients);
            world::client c(the_world->cctx, port);
            std::vector<char> in(1 << 16);
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < gets_per_client; ++i) {
                auto t0 = clock_type::now();
                std::string target =
                    "/api/data/data/small/" + std::to_string((t + i) % n_small) + ".bin";
                if (c.get_dropped(target, token, in) != small_size)
                    std::abort();
                lat[static_cast<std::size_t>(t)].push_back(ms_since(t0));
            }
        });
    while (ready < parallel)
        std::this_thread::yield();
    auto t0 = clock_type::now();
    go = true;
    for (auto& t : ts)
        t.join();
    seconds = ms_since(t0) / 1000;
    std::vector<double> all;
    for (auto& l : lat)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    return all;
}

void report_latency(benchmark::State& state, std::vector<double>& all, double seconds)
{
    state.counters["req/s"] = static_cast<double>(all.size()) / seconds;
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
}

// The bare loop: one thread answers every request on every connection with a 200 of the same
// size, without looking at it further than its end.
void small_gets_baseline(benchmark::State& state)
{
    raw_server rs;
    std::string answer =
        "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(small_size) + "\r\n\r\n" + std::string(small_size, 'x');
    struct conn : std::enable_shared_from_this<conn> {
        ssl::stream<tcp::socket> s;
        boost::asio::streambuf in;
        const std::string& answer;
        conn(boost::asio::io_context& io, ssl::context& ctx, const std::string& a)
            : s(io, ctx), answer(a)
        {
        }
        void next()
        {
            boost::asio::async_read_until(
                s, in, "\r\n\r\n", [self = shared_from_this()](error_code ec, std::size_t n) {
                    if (ec)
                        return;
                    self->in.consume(n);
                    boost::asio::async_write(self->s, boost::asio::buffer(self->answer),
                                             [self](error_code e, std::size_t) {
                                                 if (!e)
                                                     self->next();
                                             });
                });
        }
    };
    std::function<void()> accept = [&] {
        auto c = std::make_shared<conn>(rs.io, rs.sctx, answer);
        rs.acc.async_accept(c->s.next_layer(), [&, c](error_code ec) {
            if (ec)
                return;
            c->s.async_handshake(ssl::stream_base::server, [c](error_code e) {
                if (!e)
                    c->next();
            });
            accept();
        });
    };
    accept();
    rs.thread = std::thread([&] {
        cpus().pin(0, cpus().server);
        rs.io.run();
    });
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        all = small_gets(rs.port(), "x", seconds);
        state.SetIterationTime(seconds);
    }
    report_latency(state, all, seconds);
}

void small_gets_vorn(benchmark::State& state)
{
    // The server's I/O thread is its process's first thread.
    cpus().pin(the_world->server, cpus().server);
    std::vector<double> all;
    double seconds = 0;
    for (auto _ : state) {
        all = small_gets(the_world->port, the_world->token, seconds);
        state.SetIterationTime(seconds);
    }
    cpus().pin(the_world->server, cpus().all);
    report_latency(state, all, seconds);
}

// The body of the PUT, made piece by piece so that this process never holds it whole.
void fill_piece(std::vector<char>& piece, std::size_t off)
{
    for (std::size_t i = 0; i < piece.size(); i += 8) {
        std::uint64_t v = (off + i) * 0x9e3779b97f4a7c15ull;
        std::memcpy(piece.data() + i, &v, 8);
    }
}

void send_body(ssl::stream<tcp::socket>& s)
{
    std::vector<char> piece(1 << 20);
    for (std::size_t off = 0; off < put_size; off += piece.size()) {
        fill_piece(piece, off);
        boost::asio::write(s, boost::asio::buffer(piece));
    }
}

// Raw TLS upload: the other end reads the stream and writes it to a file, then syncs it.
void put_baseline(benchmark::State& state)
{
    raw_server rs;
    std::string file = (the_world->dir / "raw-upload.bin").string();
    rs.thread = std::thread([&] {
        ssl::stream<tcp::socket> s(rs.io, rs.sctx);
        rs.acc.accept(s.next_layer());
        s.handshake(ssl::stream_base::server);
        std::vector<char> piece(1 << 20);
        for (;;) {
            char go;
            if (boost::asio::read(s, boost::asio::buffer(&go, 1)) != 1 || go != 'p')
                return;
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            for (std::size_t got = 0; got < put_size;) {
                std::size_t n = s.read_some(boost::asio::buffer(piece));
                if (::write(fd, piece.data(), n) != static_cast<ssize_t>(n))
                    std::abort();
                got += n;
            }
            ::fsync(fd);
            ::close(fd);
            boost::asio::write(s, boost::asio::buffer("k", 1));
        }
    });
    world::client c(the_world->cctx, rs.port());
    for (auto _ : state) {
        boost::asio::write(c.s, boost::asio::buffer("p", 1));
        send_body(c.s);
        char k;
        boost::asio::read(c.s, boost::asio::buffer(&k, 1));
    }
    boost::asio::write(c.s, boost::asio::buffer("q", 1));
    rs.thread.join();
    fs::remove(file);
    state.SetBytesProcessed(static_cast<std::int64_t>(put_size * state.iterations()));
}

// The PUT, with a sampler of the server's memory and a second connection sending small GETs
// throughout; their longest round trip is the stall.
void put_vorn(benchmark::State& state)
{
    world& w = *the_world;
    pid_t pid = w.server;
    auto probe = w.connect();
    std::vector<char> in(1 << 16);
    // The probe's round trip while nothing else happens.
    std::vector<double> idle;
    for (int i = 0; i < sized(200, 20); ++i) {
        auto t0 = clock_type::now();
        probe.get_dropped("/api/data/data/small/0.bin", w.token, in);
        idle.push_back(ms_since(t0));
    }
    std::sort(idle.begin(), idle.end());
    double worst = 0, growth_mb = 0;
    std::size_t probes = 0;
    for (auto _ : state) {
        std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";
        long rss0 = vorn::test::status_kb(pid, "VmRSS");
        long peak = rss0;
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, vorn::test::status_kb(pid, "VmRSS"));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::thread prober([&] {
            while (!done) {
                auto t0 = clock_type::now();
                probe.get_dropped("/api/data/data/small/1.bin", w.token, in);
                worst = std::max(worst, ms_since(t0));
                ++probes;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto c = w.connect();
        std::string head = "PUT /api/data/data/upload/big.bin HTTP/1.1\r\nHost: localhost\r\n"
                           "Authorization: Bearer " +
                           w.token + "\r\nContent-Length: " + std::to_string(put_size) + "\r\n\r\n";
        boost::asio::write(c.s, boost::asio::buffer(head));
        send_body(c.s);
        http::response<http::string_body> res;
        http::read(c.s, c.buf, res);
        done = true;
        prober.join();
        sampler.join();
        if (res.result_int() != 200 || res.body() != "ok")
            std::abort();
        peak = std::max(peak, vorn::test::status_kb(pid, "VmHWM"));
        growth_mb = static_cast<double>(peak - rss0) / 1024;
        fs::path stored = w.dir / "DATA" / "data" / "upload" / "big.bin";
        if (fs::file_size(stored) != put_size)
            std::abort();
        fs::remove(stored);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(put_size * state.iterations()));
    state.counters["rss_growth_MB"] = growth_mb;
    state.counters["stall_ms"] = worst;
    state.counters["idle_p50_ms"] = idle[idle.size() / 2];
    std::printf("PUT of %zu MB: server memory grew by %.1f MB (%.3f of the body); longest wait of "
                "another connection's GET %.1f ms over %zu GETs (idle: p50 %.2f ms, max %.2f "
                "ms)\n",
                put_size >> 20, growth_mb, growth_mb / static_cast<double>(put_size >> 20), worst,
                probes, idle[idle.size() / 2], idle.back());
}

// The commit report of the 10^4-commit project, against reading its commits with the archive
// reader (the raw bytes; and, for reference, decoded as the report decodes them).
void stats_baseline(benchmark::State& state)
{
    archive a((the_world->dir / "REPO" / "report.repo").string().c_str(), true);
    std::vector<char> piece(1 << 16);
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (std::uint32_t i = 0; i < n_commits; ++i) {
            char name[32];
            auto sb = a.reader_streambuf(to_string_lex(name, i));
            if (!sb)
                std::abort();
            std::streamsize n;
            while ((n = sb->sgetn(piece.data(), static_cast<std::streamsize>(piece.size()))) > 0)
                bytes += static_cast<std::size_t>(n);
        }
    }
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(n_commits),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void stats_decode_baseline(benchmark::State& state)
{
    archive a((the_world->dir / "REPO" / "report.repo").string().c_str(), true);
    std::size_t nodes = 0;
    for (auto _ : state)
        for (std::uint32_t i = 0; i < n_commits; ++i) {
            commit_info info;
            gather_PRIV::read_stored_commit(a, i, info, [&]<delta_type T>(const delta<T>& d) {
                if constexpr (T == delta_type::add_edge_)
                    nodes += d.nodes.size();
            });
        }
    benchmark::DoNotOptimize(nodes);
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(n_commits),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void stats_vorn(benchmark::State& state)
{
    auto c = the_world->connect();
    std::string body;
    for (auto _ : state)
        if (c.request(http::verb::get, "/api/stats/report", the_world->token, {}, &body) != "200")
            std::abort();
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(n_commits),
                                                     benchmark::Counter::kIsIterationInvariantRate);
    state.counters["gz_bytes"] = static_cast<double>(body.size());
}

} // namespace

BENCHMARK(get_big_baseline)->Name("get-100MB/baseline")->Iterations(3)->UseRealTime();
BENCHMARK(get_big_vorn)->Name("get-100MB/vorn")->Iterations(3)->UseRealTime();
// Nine rounds of each side, shuffled with each other: the ratio is that of their medians.
BENCHMARK(small_gets_baseline)
    ->Name("small-gets-100/baseline")
    ->Iterations(1)
    ->Repetitions(sized(9, 1))
    ->UseManualTime();
BENCHMARK(small_gets_vorn)
    ->Name("small-gets-100/vorn")
    ->Iterations(1)
    ->Repetitions(sized(9, 1))
    ->UseManualTime();
BENCHMARK(put_baseline)->Name("put-700MB/baseline")->Iterations(1)->UseRealTime();
BENCHMARK(put_vorn)->Name("put-700MB/vorn")->Iterations(1)->UseRealTime();
BENCHMARK(stats_baseline)->Name("stats-1e4/baseline")->Iterations(5)->UseRealTime();
BENCHMARK(stats_decode_baseline)->Name("stats-1e4/baseline-decode")->Iterations(5)->UseRealTime();
BENCHMARK(stats_vorn)->Name("stats-1e4/vorn")->Iterations(5)->UseRealTime();

int main(int argc, char** argv)
{
    // The server is forked before any thread of this process exists.
    world w;
    the_world = &w;
    std::vector<char*> args = vorn::bench::interleaved(argc, argv);
    return vorn::bench::run_with_ratios(static_cast<int>(args.size()), args.data(), 0.5,
                                        {{"small-gets-100", 0.7}});
}
