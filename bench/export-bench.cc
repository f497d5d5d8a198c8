// vorn-export's whole export of a repository to one SWC file against the real vorn-gather,
// started as a child process on a temporary data directory, split into download, replay and
// write; and the write against a plain fwrite of the same bytes (the goal: at least half its
// speed).
//
// The repository holds VORN_EXPORT_BENCH_COMMITS commits (default 100,000; the full-size case
// is 1,000,000), each a chain of 10 new nodes. It is what a running server would have: the
// commits up to the last multiple of 5,000 are in the archive (written directly with the core's
// archive writer) and in the snapshot the server makes when it loads the project; the rest came
// through the protocol after it. Two exports run: the default one (the snapshot, then the
// commits after it) and one with -n of every commit (all commits downloaded and replayed).
#include "bench-run.hh"
#include "export/session.hh"
#include "gather-util.hh"
#include "ratio-report.hh"
#include "vorn/archive.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/detail/connection.hh"
#include "vorn/future.hh"
#include "vorn/mem-file.hh"
#include "vorn/tls-client.hh"
#include "vorn/trace-api.hh"
#include "vorn/utility.hh"

#include <arpa/inet.h>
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
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using T = delta_type;

constexpr std::uint64_t snapshot_every = 5000; // the server's snapshot interval
constexpr int nodes_per_commit = 10;

std::uint32_t commit_count()
{
    const char* v = std::getenv("VORN_EXPORT_BENCH_COMMITS");
    std::uint32_t n = v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 100000;
    return vorn::bench::sized(std::max<std::uint32_t>(n, 2), 200u);
}

double since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Commit i's delta: a chain of 10 nodes somewhere in a 10 mm cube.
std::string chain(std::uint32_t i, std::mt19937& rng)
{
    delta<T::add_edge_> d;
    auto x = static_cast<std::int32_t>(rng() % 10'000'000);
    for (int k = 0; k < nodes_per_commit; ++k)
        d.nodes.push_back(node_attr{{x + k * 1024, static_cast<std::int32_t>(i % 100000) * 64,
                                     static_cast<std::int32_t>(i / 100000) * 4096},
                                    misc_attr{3 + 32 * 10}});
    std::stringbuf sb;
    delta_traits<void, T::add_edge_>::save(d, sb);
    return sb.str();
}

// The data directory, the repository and the server process.
struct world : bench_client {
    vorn::test::temp_dir data; // first: removed once the server has ended
    fs::path dir = data.path();
    std::uint16_t port = 0;
    pid_t pid = -1;
    std::uint32_t commits = commit_count();
    // Commits 0 to snapshot_at - 1 are in the snapshot: the last commit whose id is a multiple
    // of 5,000, and everything before it.
    std::uint32_t snapshot_at =
        static_cast<std::uint32_t>((commits - 1) / snapshot_every * snapshot_every + 1);
    std::mt19937 rng{7};

    world()
    {
        make_data_dir(dir);
        std::ofstream(dir / "accounts") << entry_line("bench", 2, "bench-pw");
        std::ofstream(dir / "projects") << entry_line("big", 1, "bench-secret");

        auto t0 = clock_type::now();
        write_archive();
        std::printf("archive of %u commits (%u nodes) written in %.2f s\n", snapshot_at,
                    snapshot_at * nodes_per_commit, since(t0));
        t0 = clock_type::now();
        start_server();
        client_end ce = connect();
        std::printf("server loaded the project and made its snapshot in %.2f s\n", since(t0));
        t0 = clock_type::now();
        std::uint32_t nid = snapshot_at * nodes_per_commit + 1;
        for (std::uint32_t i = snapshot_at; i < commits; ++i) {
            auto r = await(api.commit(ce, T::add_edge_, make_mem_file(chain(i, rng)), i, 0));
            if (!r || r.get().nid0 != nid || r.get().id != i)
                throw std::runtime_error("commit " + std::to_string(i) + " refused");
            nid += nodes_per_commit;
        }
        std::printf("%u commits after the snapshot through the protocol in %.2f s\n",
                    commits - snapshot_at, since(t0));
    }
    ~world()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }

    // The project's archive as the server would have stored it, one stored file per commit.
    void write_archive()
    {
        archive a((dir / "REPO" / "big.repo").c_str(), false);
        a.begin_buffered(2);
        node_id nid = 1;
        for (std::uint32_t i = 0; i < snapshot_at; ++i) {
            char name[32];
            auto w = a.get_writer(to_string_lex(name, i));
            std::stringbuf head;
            commit_info{i, "bench", 1'700'000'000'000ull + i, nid, T::add_edge_}.save(head);
            std::string bytes = head.str() + chain(i, rng);
            w.write(bytes.data(), bytes.size());
            if (!w.flush())
                throw std::runtime_error("archive write failed");
            nid += nodes_per_commit;
        }
        if (!a.end_buffered())
            throw std::runtime_error("archive sync failed");
    }

    void start_server()
    {
        port = free_port();
        pid = start_gather(VORN_GATHER_BIN, dir, port);
        cctx = make_client_tls_context((dir / "certificate").string());
    }

    // A logged-in client with the project selected, once the server has loaded it and made
    // its snapshot.
    client_end connect()
    {
        for (;;) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                throw std::runtime_error("the server ended; see its log");
            }
            boost::system::error_code err;
            client_end ce = open(port, "127.0.0.1", err);
            if (err || !await(api.handshake(ce)) || !await(api.login(ce, "bench", "bench-pw"))) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            while (!await(api.select(ce, "big")))
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (;;) {
                auto m = await(api.get_model(ce));
                if (m && m.get().file.size() > 0)
                    return ce;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    exporter::export_args args(const fs::path& output, std::uint32_t count) const
    {
        exporter::export_args a;
        a.user = "bench";
        a.password = "bench-pw";
        a.host = "127.0.0.1";
        a.port = port;
        a.repo = "big";
        a.output = output.string();
        a.count = count;
        a.certificate = (dir / "certificate").string();
        return a;
    }
};

world& the_world()
{
    static world w;
    return w;
}

// The write of the default export and its bytes, for the fwrite baseline.
double export_write_s = 0;
std::string exported_bytes;

void report(benchmark::State& state, const char* label, const exporter::ExportSession& s,
            double total)
{
    state.counters["download_s"] = s.times.download;
    state.counters["replay_s"] = s.times.replay;
    state.counters["write_s"] = s.times.write;
    state.counters["total_s"] = total;
    std::printf("%s: download %.2f s, replay %.2f s, write %.2f s, total %.2f s "
                "(login and the rest %.2f s; goal: total <= 15 s at 10^6 commits)\n",
                label, s.times.download, s.times.replay, s.times.write, total,
                total - s.times.download - s.times.replay - s.times.write);
}

// The default export: the server's snapshot, then the commits after it.
void export_latest(benchmark::State& state)
{
    world& w = the_world();
    fs::path out = w.dir / "latest.swc";
    for (auto _ : state) {
        auto t0 = clock_type::now();
        exporter::ExportSession s(w.args(out, 0));
        if (s.main_loop() != 0)
            state.SkipWithError("export failed");
        double total = since(t0);
        state.SetIterationTime(total);
        report(state, "latest snapshot and the commits after it", s, total);
        export_write_s = s.times.write;
    }
    std::ifstream in(out, std::ios::binary);
    exported_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    state.counters["MB"] = static_cast<double>(exported_bytes.size()) / 1e6;
}

// Every commit from 0 downloaded and replayed (-n with the commit count).
void export_all_commits(benchmark::State& state)
{
    world& w = the_world();
    fs::path out = w.dir / "all.swc";
    for (auto _ : state) {
        auto t0 = clock_type::now();
        exporter::ExportSession s(w.args(out, w.commits));
        if (s.main_loop() != 0)
            state.SkipWithError("export failed");
        double total = since(t0);
        state.SetIterationTime(total);
        report(state, "every commit (-n)", s, total);
    }
    std::ifstream in(out, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes != exported_bytes)
        state.SkipWithError("the two exports differ");
    fs::remove(out);
}

// The write of the default export, as measured in it.
void write_vorn(benchmark::State& state)
{
    for (auto _ : state)
        state.SetIterationTime(export_write_s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * exported_bytes.size()));
}

// The same bytes with fwrite, synced and closed like the exporter's file.
void write_baseline(benchmark::State& state)
{
    fs::path path = the_world().dir / "baseline.swc";
    for (auto _ : state) {
        auto t0 = clock_type::now();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(exported_bytes.data(), 1, exported_bytes.size(), f);
        std::fflush(f);
        ::fsync(fileno(f));
        std::fclose(f);
        state.SetIterationTime(since(t0));
        fs::remove(path);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * exported_bytes.size()));
}

} // namespace

BENCHMARK(export_latest)
    ->Name("export/latest")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(export_all_commits)
    ->Name("export/all-commits")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(write_vorn)
    ->Name("write/vorn")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(write_baseline)
    ->Name("write/baseline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
