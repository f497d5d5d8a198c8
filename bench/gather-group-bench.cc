// Commits of many clients into one project of the server (in this process, over loopback TLS),
// which stores the commits that are ready together in one synced transaction:
//
// closed-loop: 100 clients, each sending its next commit when its reply has come, against one
// synced transaction per commit (the in-process commit path) measured just before it. The ratio
// of the rates is held against the goal of 5; the clients' p99 round trip has the goal 10 ms.
// open-loop: commits due at times fixed before the run, the round trip counted from the due
// time: 200 commits/s from 20 clients with the server's CPU time per commit (goal 0.3 ms), then
// 1,000 clients at 1 commit/s each (p99 goal 10 ms).
#include "bench-run.hh"
#include "gather-util.hh"
#include "gather/model.hh"
#include "gather/server.hh"
#include "ratio-report.hh"
#include "vorn/delta.hh"
#include "vorn/tls-client.hh"
#include "vorn/trace-api.hh"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using vorn::bench::sized;
using T = delta_type;

const int closed_clients = sized(100, 4);
const int open_clients = sized(1000, 10);
const int n_accounts = std::max(closed_clients, open_clients);

// The data directory and the server running on a thread of this process.
struct world : server_world {
    world() : server_world(n_accounts, {"closed", "open", "cpu"}) {}
};

world& the_world()
{
    static world w;
    return w;
}

// Sends client c's next commit (its own row of chains, apart from every other client's).
future<trace_api::commit_result> send_commit(world& w, committer& c)
{
    return w.api.commit(c.ce, T::add_edge_,
                        make_mem_file(chain(20.0 * (c.n++ % 5000), 100.0 * c.index + 0.5)), c.base,
                        0);
}

const int closed_commits = sized(4000, 40);

// One synced transaction per commit: the in-process commit path, one commit after another.
void closed_loop_baseline(benchmark::State& state)
{
    world& w = the_world();
    static int run = 0;
    gather_model m((w.dir / ("inproc" + std::to_string(run++) + ".repo")).string());
    std::uint32_t n = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        for (int i = 0; i < closed_commits; ++i)
            store_edge(m, chain(20.0 * n++, 0.5));
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        seconds += s;
        state.SetIterationTime(s / closed_commits);
    }
    state.counters["commits/s"] = n / seconds;
    std::printf("one synced transaction per commit, in process: %.0f commits/s\n", n / seconds);
}

void closed_loop_vorn(benchmark::State& state)
{
    world& w = the_world();
    std::vector<committer> cs;
    for (int i = 0; i < closed_clients; ++i)
        cs.push_back({w.connect(i, "closed"), i});
    const int rounds = closed_commits / closed_clients;
    std::vector<double> rtt;
    int refused = 0;
    for (auto _ : state) {
        int pending = 0;
        std::function<void(committer&, int)> next = [&](committer& c, int left) {
            if (left == 0)
                return;
            ++pending;
            const auto t0 = clock_type::now();
            send_commit(w, c).async_wait(
                w.ioc.get_executor(), [&, t0, left](likely<trace_api::commit_result>&& r) {
                    --pending;
                    rtt.push_back(
                        std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                    if (!note_reply(c, r))
                        ++refused;
                    next(c, left - 1);
                });
        };
        const auto t0 = clock_type::now();
        const double cpu0 = cpu_ms(RUSAGE_THREAD);
        for (auto& c : cs)
            next(c, rounds);
        while (pending)
            w.pump();
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        // How busy the clients' thread was: near 1, the clients and not the server set the pace.
        state.counters["client_busy"] = (cpu_ms(RUSAGE_THREAD) - cpu0) / 1e3 / s;
        state.SetIterationTime(s / (rounds * closed_clients));
        state.counters["commits/s"] = rounds * closed_clients / s;
    }
    if (refused)
        state.SkipWithError("commits refused");
    const double p99 = percentile(rtt, 0.99);
    state.counters["p50_ms"] = percentile(rtt, 0.5);
    state.counters["p99_ms"] = p99;
    std::printf("closed loop, %d clients on one project: %.0f commits/s, p50 %.2f ms, p99 %.2f ms "
                "(goal <= 10: %s)\n",
                closed_clients, state.counters["commits/s"].value, percentile(rtt, 0.5), p99,
                p99 <= 10 ? "ok" : "MISSED");
}

// The open loop of run_open_loop on a project of its own, with its figures.
void open_loop(benchmark::State& state, int clients, std::chrono::microseconds period, int total,
               const char* project, const char* label)
{
    world& w = the_world();
    std::vector<committer> cs;
    for (int i = 0; i < clients; ++i)
        cs.push_back({w.connect(i, project), i});
    open_loop_result r;
    for (auto _ : state)
        r = run_open_loop(w, cs, period, total, [&](committer& c) { return send_commit(w, c); });
    if (r.refused)
        state.SkipWithError("commits refused");
    const double per_commit = r.server_cpu_ms / static_cast<double>(r.rtt_ms.size());
    const double p99 = percentile(r.rtt_ms, 0.99);
    state.counters["server_cpu_ms"] = per_commit;
    state.counters["p50_ms"] = percentile(r.rtt_ms, 0.5);
    state.counters["p99_ms"] = p99;
    std::printf("open loop, %s: server CPU %.3f ms per commit, round trip p50 %.2f ms, p99 %.2f "
                "ms\n",
                label, per_commit, percentile(r.rtt_ms, 0.5), p99);
}

void open_loop_1000(benchmark::State& state)
{
    open_loop(state, open_clients, std::chrono::microseconds(1000000 / open_clients),
              sized(10000, 30), "open", "1,000 clients at 1 commit/s each (p99 goal <= 10 ms)");
    const double p99 = state.counters["p99_ms"].value;
    std::printf("  p99 %.2f ms: %s\n", p99, p99 <= 10 ? "ok" : "MISSED");
}

void open_loop_cpu(benchmark::State& state)
{
    open_loop(state, std::min(20, open_clients), std::chrono::microseconds(5000), sized(2000, 20),
              "cpu", "200 commits/s from 20 clients (CPU goal <= 0.3 ms per commit)");
    const double cpu = state.counters["server_cpu_ms"].value;
    std::printf("  CPU %.3f ms per commit: %s\n", cpu, cpu <= 0.3 ? "ok" : "MISSED");
}

} // namespace

BENCHMARK(closed_loop_baseline)
    ->Name("closed-loop/baseline")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(closed_loop_vorn)
    ->Name("closed-loop/vorn")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(open_loop_cpu)->Name("open-loop-cpu")->Iterations(1)->UseRealTime();
BENCHMARK(open_loop_1000)->Name("open-loop-1000")->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 5.0);
}
