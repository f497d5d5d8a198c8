// The server over loopback TLS: clients committing small add_edge_ deltas (1, 10 and 100 of
// them, into one project or spread over ten), an open loop of 200 commits/s into one project
// with the server's CPU time per commit, GET.MODEL of a large snapshot, GET.COMMITS of many
// commits, and GET.COMMIT latency while 100 clients commit. Baselines in the same run: the
// in-process commit path (prepare and apply on an archive; once on its own, and in slices
// between the slices of every commit case, which is the ratio held against the goal) and a raw
// TLS stream pair moving the same bytes.
#include "bench-run.hh"
#include "gather-util.hh"
#include "gather/model.hh"
#include "gather/server.hh"
#include "ratio-report.hh"
#include "vorn/delta.hh"
#include "vorn/detail/connection.hh"
#include "vorn/tls-client.hh"
#include "vorn/trace-api.hh"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using error_code = boost::system::error_code;
using vorn::bench::sized;
using T = delta_type;

// Rates of the baselines, measured first in the same run.
double inproc_commits_per_s = 0;
double raw_tls_bytes_per_s = 0;

const int max_clients = sized(100, 4);
constexpr int n_projects = 10;
const std::uint32_t series_commits = sized(100000u, 500u);
const std::uint32_t big_nodes = sized(18000000u, 2000u); // about 100 MB of snapshot

// Projects p0 … p9 empty, "series" of many small commits, "big" of one large one.
std::vector<std::string> project_names()
{
    std::vector<std::string> out;
    for (int i = 0; i < n_projects; ++i)
        out.push_back("p" + std::to_string(i));
    out.insert(out.end(), {"series", "big"});
    return out;
}

// The data directory and the server running on a thread of this process.
struct world : server_world {
    world()
        : server_world(max_clients + 1, project_names(), [](const fs::path& dir) {
              {
                  // Filled in buffered mode (one sync at the end): this is set-up, not measured.
                  gather_model m((dir / "REPO" / "series.repo").string());
                  m.get_archive()->begin_buffered(2);
                  for (std::uint32_t i = 0; i < series_commits; ++i)
                      store_edge(m, chain(10.0 * (i % 1000), 10.0 * (i / 1000)));
                  if (!m.get_archive()->end_buffered())
                      std::abort();
              }
              gather_model m((dir / "REPO" / "big.repo").string());
              store_edge(m, chain(0, 0, big_nodes));
          })
    {
    }
};

world& the_world()
{
    static world w;
    return w;
}

// Every client commits `rounds` times, each waiting for its own reply; records round trips.
void commit_rounds(world& w, std::vector<committer>& cs, int rounds, std::vector<double>& rtt_ms)
{
    int pending = 0;
    std::function<void(committer&, int)> next = [&](committer& c, int left) {
        if (left == 0)
            return;
        ++pending;
        auto t0 = clock_type::now();
        auto f =
            w.api.commit(c.ce, T::add_edge_,
                         make_mem_file(chain(20.0 * c.n++, 1000.0 * c.index + 0.5)), c.base, 0);
        f.async_wait(w.ioc.get_executor(), [&, t0, left](likely<trace_api::commit_result>&& r) {
            --pending;
            rtt_ms.push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            note_reply(c, r);
            next(c, left - 1);
        });
    };
    for (auto& c : cs)
        next(c, rounds);
    while (pending)
        w.pump();
}

// inproc_rate: the in-process path measured in slices between this case's own slices, so that
// both see the same disk (a synced commit's cost varies with what else the machine writes).
void report_rtts(benchmark::State& state, const std::string& label, std::vector<double>& rtt,
                 double seconds, double inproc_rate)
{
    std::sort(rtt.begin(), rtt.end());
    state.counters["commits/s"] = static_cast<double>(rtt.size()) / seconds;
    state.counters["p50_ms"] = rtt.empty() ? 0 : rtt[rtt.size() / 2];
    state.counters["p99_ms"] = rtt.empty() ? 0 : rtt[rtt.size() * 99 / 100];
    double rate = static_cast<double>(rtt.size()) / seconds;
    state.counters["inproc/s"] = inproc_rate;
    state.counters["x_inproc"] = rate / inproc_rate;
    std::printf("commits with %s: %.0f/s, in-process path beside it %.0f/s: %.2fx (goal >= 0.5; "
                "%.2fx the first baseline), p99 %.2f ms\n",
                label.c_str(), rate, inproc_rate, rate / inproc_rate,
                inproc_commits_per_s > 0 ? rate / inproc_commits_per_s : 0.0,
                state.counters["p99_ms"].value);
}

void commits_vorn(benchmark::State& state)
{
    world& w = the_world();
    int clients = static_cast<int>(state.range(0));
    int projects = static_cast<int>(state.range(1));
    std::vector<committer> cs;
    for (int i = 0; i < clients; ++i)
        cs.push_back({w.connect(i, "p" + std::to_string(i % projects)), i});
    static int run = 0;
    gather_model inproc((w.dir / ("beside" + std::to_string(run++) + ".repo")).string());
    std::uint32_t inproc_n = 0;
    double inproc_s = 0;
    std::vector<double> rtt;
    double seconds = 0;
    int rounds = std::max(2, sized(2000, 20) / clients);
    // Slices of the server's rounds alternate with slices of in-process commits.
    const int slices = std::min(rounds, 20);
    for (auto _ : state) {
        double s = 0;
        for (int k = 0; k < slices; ++k) {
            int mine = rounds / slices + (k < rounds % slices ? 1 : 0);
            auto t1 = clock_type::now();
            for (int i = 0; i < 50; ++i)
                store_edge(inproc, chain(20.0 * inproc_n++, 0.5));
            inproc_s += std::chrono::duration<double>(clock_type::now() - t1).count();
            auto t0 = clock_type::now();
            commit_rounds(w, cs, mine, rtt);
            s += std::chrono::duration<double>(clock_type::now() - t0).count();
        }
        seconds += s;
        state.SetIterationTime(s / (rounds * clients));
    }
    report_rtts(state,
                std::to_string(clients) + " clients, " + std::to_string(projects) + " projects",
                rtt, seconds, inproc_n / inproc_s);
}

// 200 commits/s into one project from 20 clients in turn, each commit due at its place in a
// schedule fixed before the run (one every 5 ms); a round trip counts from the commit's due time,
// so a slow reply shows in the ones queued behind it. The server's CPU time is the process's
// less this thread's (the clients run here; the server runs on threads of its own).
void commits_open_loop(benchmark::State& state)
{
    world& w = the_world();
    const int clients = std::min(20, max_clients);
    const int total = sized(2000, 40);
    constexpr auto period = std::chrono::microseconds(5000);
    // The server loads every project when it starts: wait until the large ones are loaded and
    // their snapshots made, so that the CPU time measured is the commits' own.
    // GET.MODEL of a project without a snapshot yet succeeds with no file, so the wait is for
    // the snapshot's bytes.
    for (const char* p : {"big", "series"})
        if (w.await_snapshot(max_clients, p).empty()) {
            state.SkipWithError("no snapshot of the large projects");
            return;
        }
    std::vector<committer> cs;
    for (int i = 0; i < clients; ++i)
        cs.push_back({w.connect(i, "p1"), i});
    std::vector<double> rtt;
    double server_ms = 0;
    for (auto _ : state) {
        auto r = run_open_loop(w, cs, period, total, [&](committer& c) {
            return w.api.commit(c.ce, T::add_edge_,
                                make_mem_file(chain(20.0 * c.n++, 1000.0 * c.index + 0.5)), c.base,
                                0);
        });
        rtt.insert(rtt.end(), r.rtt_ms.begin(), r.rtt_ms.end());
        server_ms += r.server_cpu_ms;
    }
    std::sort(rtt.begin(), rtt.end());
    const double per_commit = server_ms / static_cast<double>(rtt.size());
    state.counters["server_cpu_ms"] = per_commit;
    state.counters["p50_ms"] = rtt[rtt.size() / 2];
    state.counters["p99_ms"] = rtt[rtt.size() * 99 / 100];
    std::printf("open loop, 200 commits/s from %d clients into one project: server CPU %.3f ms "
                "per commit (goal <= 0.3: %.2fx the goal), round trip p50 %.2f ms, p99 %.2f ms\n",
                clients, per_commit, per_commit / 0.3, rtt[rtt.size() / 2],
                rtt[rtt.size() * 99 / 100]);
}

// The same commits straight into a model on an archive, one after another.
void commits_baseline(benchmark::State& state)
{
    world& w = the_world();
    static int run = 0;
    gather_model m((w.dir / ("inproc" + std::to_string(run++) + ".repo")).string());
    std::uint32_t n = 0;
    auto t0 = clock_type::now();
    for (auto _ : state)
        store_edge(m, chain(20.0 * n++, 0.5));
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    inproc_commits_per_s = static_cast<double>(state.iterations()) / s;
    state.counters["commits/s"] = inproc_commits_per_s;
}

void transfer_report(benchmark::State& state, const char* label, std::uint64_t bytes,
                     clock_type::time_point t0)
{
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    double rate = static_cast<double>(bytes * state.iterations()) / s;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    if (raw_tls_bytes_per_s > 0)
        state.counters["x_raw_tls"] = rate / raw_tls_bytes_per_s;
    std::printf("%s: %.1f MB at %.0f MB/s, %.2fx raw TLS\n", label, bytes / 1e6, rate / 1e6,
                raw_tls_bytes_per_s > 0 ? rate / raw_tls_bytes_per_s : 0.0);
}

void get_model_vorn(benchmark::State& state)
{
    world& w = the_world();
    // Wait for the snapshot made after the project's load, outside the timing.
    if (w.await_snapshot(max_clients, "big").empty()) {
        state.SkipWithError("no snapshot of the large project");
        return;
    }
    client_end ce = w.connect(max_clients, "big");
    std::uint64_t bytes = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        auto r = w.await(w.api.get_model(ce));
        if (!r)
            std::abort();
        bytes = r.get().file.size();
    }
    transfer_report(state, "GET.MODEL", bytes, t0);
}

void get_commits_vorn(benchmark::State& state)
{
    world& w = the_world();
    client_end ce = w.connect(max_clients, "series");
    std::uint64_t bytes = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        commit_history h;
        std::stringbuf sb;
        h.save(sb);
        auto r = w.await(w.api.get_commits(ce, make_mem_file(sb.str()), series_commits));
        if (!r)
            std::abort();
        bytes = r.get().file.size();
    }
    transfer_report(state, "GET.COMMITS", bytes, t0);
}

// Raw TLS over loopback: one stream pair, the server end writing `size` bytes.
void raw_tls(benchmark::State& state)
{
    world& w = the_world();
    const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
    boost::asio::io_context io;
    boost::asio::ssl::context sctx(boost::asio::ssl::context::tls_server);
    sctx.use_certificate_chain_file((w.dir / "certificate").string());
    sctx.use_private_key_file((w.dir / "private.key").string(), boost::asio::ssl::context::pem);
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ssl::stream<tcp::socket> srv(io, sctx), cli(io, w.cctx);
    SSL_set_tlsext_host_name(cli.native_handle(), "localhost");
    acc.async_accept(srv.lowest_layer(), [&](const error_code&) {
        srv.async_handshake(boost::asio::ssl::stream_base::server, [](const error_code&) {});
    });
    cli.lowest_layer().connect(acc.local_endpoint());
    cli.async_handshake(boost::asio::ssl::stream_base::client, [](const error_code&) {});
    io.run();
    io.restart();
    std::vector<char> out(1 << 20, 'x'), in(1 << 20);
    auto t0 = clock_type::now();
    for (auto _ : state) {
        std::size_t sent = 0, got = 0;
        std::function<void()> write_more = [&] {
            if (sent >= size)
                return;
            boost::asio::async_write(srv, boost::asio::buffer(out),
                                     [&](const error_code&, std::size_t n) {
                                         sent += n;
                                         write_more();
                                     });
        };
        std::function<void()> read_more = [&] {
            if (got >= size)
                return;
            cli.async_read_some(boost::asio::buffer(in), [&](const error_code&, std::size_t n) {
                got += n;
                read_more();
            });
        };
        write_more();
        read_more();
        io.run();
        io.restart();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size * state.iterations()));
    raw_tls_bytes_per_s = static_cast<double>(size * state.iterations()) /
                          std::chrono::duration<double>(clock_type::now() - t0).count();
}

// GET.COMMIT round trips on a connection of its own while 100 clients commit.
void get_commit_latency(benchmark::State& state)
{
    world& w = the_world();
    std::vector<committer> cs;
    for (int i = 0; i < max_clients; ++i)
        cs.push_back({w.connect(i, "p0"), i});
    client_end reader = w.connect(max_clients, "series");
    std::vector<double> lat;
    for (auto _ : state) {
        int pending = 0;
        std::function<void(committer&, int)> next = [&](committer& c, int left) {
            if (left == 0)
                return;
            ++pending;
            auto f =
                w.api.commit(c.ce, T::add_edge_,
                             make_mem_file(chain(20.0 * c.n++, 1000.0 * c.index + 0.5)), c.base, 0);
            f.async_wait(w.ioc.get_executor(), [&, left](likely<trace_api::commit_result>&& r) {
                --pending;
                note_reply(c, r);
                next(c, left - 1);
            });
        };
        for (auto& c : cs)
            next(c, sized(20, 5));
        std::function<void(int)> probe = [&](int left) {
            if (left == 0)
                return;
            ++pending;
            auto t0 = clock_type::now();
            auto f = w.api.get_commit(reader, static_cast<std::uint64_t>(left));
            f.async_wait(
                w.ioc.get_executor(), [&, t0, left](likely<trace_api::get_commit_result>&&) {
                    --pending;
                    lat.push_back(
                        std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                    probe(left - 1);
                });
        };
        probe(sized(200, 20));
        while (pending)
            w.pump();
    }
    std::sort(lat.begin(), lat.end());
    state.counters["p50_ms"] = lat[lat.size() / 2];
    state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
}

} // namespace

BENCHMARK(commits_baseline)->Name("commit/baseline")->Iterations(sized(2000, 20))->UseRealTime();
BENCHMARK(commits_vorn)
    ->Name("commit/vorn")
    ->Args({1, 1})
    ->Args({sized(10, 2), 1})
    ->Args({max_clients, 1})
    ->Args({max_clients, 10})
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(commits_open_loop)->Name("commit-open-loop")->Iterations(1)->UseRealTime();
BENCHMARK(raw_tls)->Name("transfer/baseline")->Arg(sized(100, 2))->Iterations(3)->UseRealTime();
BENCHMARK(get_model_vorn)->Name("get-model")->Iterations(3)->UseRealTime();
BENCHMARK(get_commits_vorn)->Name("get-commits")->Iterations(3)->UseRealTime();
BENCHMARK(get_commit_latency)->Name("get-commit-latency")->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
