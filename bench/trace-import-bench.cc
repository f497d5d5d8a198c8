// vorn-trace's SWC import of 10^5 nodes (trees of random steps over many blocks) into the real
// vorn-gather, started as a child process, in commits per second; against a bare trace_api client
// committing the same payloads (read back from the server) to a second project of the same server
// in the same run (the goal: at least half its rate).
#include "bench-run.hh"
#include "driver/tracer.hh"
#include "gather-util.hh"
#include "ratio-report.hh"
#include "vorn/commit-info.hh"
#include "vorn/streambuf.hh"
#include "vorn/tls-client.hh"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;

const std::size_t node_count = bench::sized<std::size_t>(100000, 2000);

double since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct world {
    // Declared first because dir is initialised from it. Members are destroyed in reverse order
    // after the destructor body, so the directory object outlives the server that works in it.
    vorn::test::temp_dir tmp;
    fs::path dir = tmp.path();
    std::uint16_t port = 0;
    pid_t pid = -1;
    bench_client client;
    // Set by BM_Import and read by BM_Bare as the number of commits to fetch; it stays 0 until an
    // import has run.
    std::uint64_t commits = 0;

    // The accounts, projects, catalogs and SWC file are all written before start_gather, so the
    // server finds them complete when it starts.
    world()
    {
        make_data_dir(dir);
        std::ofstream(dir / "accounts") << entry_line("bench", 1, "bench-pw");
        for (const char* p : {"imp", "bare"}) {
            // Append mode keeps the entry of the first project when the second pass opens the same
            // file again.
            std::ofstream(dir / "projects", std::ios::app)
                << entry_line(p, 1, std::string("s-") + p);
            // Both volumes cover the same space: 64 samples of 32 units make 2048 in x and y, and
            // 16 samples of 16 units make 256 in z, the size given for the cubes.
            std::ofstream(dir / "DATA" / (std::string(p) + ".catalog"))
                << "[ov]\nlocation=ov.nrrd\nsize=64 64 16\ndirection=32 0 0 0 32 0 0 0 16\n"
                   "[cubes]\ncubesize=64 64 32\npattern=c/<08u$x>.<08u$y>.<08u$z>.nrrd\n"
                   "size=2048 2048 256\n";
        }
        write_swc(dir / "in.swc");
        port = vorn::test::free_port();
        pid = start_gather(VORN_GATHER_BIN, dir, port);
        client.cctx = make_client_tls_context((dir / "certificate").string());
        // The child opens its port some time after it is started, so the first login has to wait
        // until a connection is accepted.
        while (!vorn::test::accepts(port))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Both projects loaded before anything is measured.
        login("imp");
        login("bare");
    }
    ~world()
    {
        // A pid of -1 passed to kill would signal every process this user may signal, so only a
        // real child is stopped. Waiting for it keeps the server from outliving its data
        // directory.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }

    // Trees of 1,000 nodes, each step up to 3 units on every axis, branching now and then.
    void write_swc(const fs::path& path) const
    {
        // The fixed seed gives the same trees in each run, so rates can be compared between runs.
        std::mt19937 rng(17);
        std::uniform_real_distribution<double> start(100, 1900), step(-3, 3);
        std::ofstream out(path);
        std::vector<std::array<double, 3>> p(node_count);
        std::size_t root = 0;
        for (std::size_t i = 0; i < node_count; ++i) {
            long parent = -1;
            // Node 0 takes this branch, so root is set before any step uses it. Roots keep parent
            // -1, which marks a root in SWC.
            if (i % 1000 == 0) {
                root = i;
                // Starts lie between 100 and 1900 in x and y and between 30 and 210 in z, inside
                // the 2048 x 2048 x 256 volume with some room for the walk.
                p[i] = {start(rng), start(rng), 20 + start(rng) / 10};
            } else {
                // One step in twenty on average continues from a random earlier node of the same
                // tree, the others from the previous node. For i = 2500 the root is 2000 and the
                // choice falls in 2000..2499. Here i - root is at least 1, so the remainder is
                // defined.
                std::size_t par = rng() % 20 == 0 ? root + rng() % (i - root) : i - 1;
                // Indices count from 0 but SWC ids from 1, so index 0 is written as parent 1.
                parent = static_cast<long>(par) + 1;
                for (int a = 0; a < 3; ++a)
                    p[i][a] = p[par][a] + step(rng);
            }
            char line[160];
            std::snprintf(line, sizeof line, "%zu 3 %.3f %.3f %.3f 1 %ld\n", i + 1, p[i][0],
                          p[i][1], p[i][2], parent);
            out << line;
        }
        // Closing hands the stream's buffered lines to the system; the fsync below could not reach
        // text still held in the stream.
        out.close();
        // On disk before anything is measured: else the server's first sync of a commit also
        // writes out this file, which the import's first commit meets and the bare client's
        // does not.
        const int fd = ::open(path.c_str(), O_RDONLY);
        const bool synced = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!synced)
            throw std::runtime_error("cannot sync the SWC file");
    }

    // Opens a new connection, authenticates and returns it with the project selected. A failed
    // select is repeated every 20 ms, so returning also means that the server has the project
    // ready.
    client_end login(const char* project)
    {
        boost::system::error_code err;
        client_end ce = client.open(port, "127.0.0.1", err);
        if (err || !client.await(client.api.handshake(ce)) ||
            !client.await(client.api.login(ce, "bench", "bench-pw")))
            throw std::runtime_error("login failed");
        for (;;) {
            auto s = client.await(client.api.select(ce, project));
            if (s)
                return ce;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

// The first benchmark to call this starts the server, outside its timed part. Both share that
// server, which is stopped when the static is destroyed at exit.
world& the_world()
{
    static world w;
    return w;
}

void BM_Import(benchmark::State& state)
{
    world& w = the_world();
    for (auto _ : state) {
        trace::TracerOptions o;
        o.user = "bench";
        o.password = "bench-pw";
        o.host = "127.0.0.1";
        o.port = w.port;
        o.repo = "imp";
        o.import = w.dir / "in.swc";
        o.certificate = (w.dir / "certificate").string();
        // The clock starts before the Tracer is built, so its construction counts towards the
        // import time along with main_loop.
        auto t0 = clock_type::now();
        trace::Tracer t(std::move(o));
        if (t.main_loop() != 0)
            state.SkipWithError("import failed");
        const double s = since(t0);
        state.SetIterationTime(s);
        w.commits = t.commit_count;
        std::printf("import: %llu commits in %.2f s, %.0f commits/s\n",
                    static_cast<unsigned long long>(w.commits), s,
                    static_cast<double>(w.commits) / s);
    }
}

// Depends on BM_Import having run in the same process, since both the commit count and the
// payloads come from its project.
void BM_Bare(benchmark::State& state)
{
    world& w = the_world();
    // The import's payloads, read back (not measured).
    client_end src = w.login("imp");
    std::vector<std::pair<delta_type, std::string>> payloads;
    for (std::uint64_t i = 0; i < w.commits; ++i) {
        auto r = w.client.await(w.client.api.get_commit(src, i));
        if (!r)
            throw std::runtime_error("get commit failed");
        // A commit file is a header followed by the payload. Loading commit_info consumes the
        // header, so the iterator below copies just the payload bytes.
        auto sb = make_streambuf(std::move(r.get().file));
        commit_info ci;
        if (!ci.load(*sb))
            throw std::runtime_error("no commit info");
        std::string bytes{std::istreambuf_iterator<char>(sb.get()), {}};
        payloads.emplace_back(ci.type, std::move(bytes));
    }
    client_end ce = w.login("bare");
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (std::uint64_t i = 0; i < payloads.size(); ++i) {
            auto r = w.client.await(w.client.api.commit(
                ce, payloads[i].first, vorn::test::make_mem_file(payloads[i].second), i, 0));
            // A reply with nid0 of 0 counts as a refusal, just as a failed call does.
            if (!r || r.get().nid0 == 0)
                state.SkipWithError("a payload was refused");
        }
        const double s = since(t0);
        state.SetIterationTime(s);
        std::printf("bare client: %zu commits in %.2f s, %.0f commits/s\n", payloads.size(), s,
                    static_cast<double>(payloads.size()) / s);
    }
}

// Registered ahead of the bare client because benchmarks run in order of registration and BM_Bare
// needs the imported commits.
BENCHMARK(BM_Import)
    ->Name("import/vorn")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_Bare)
    ->Name("import/baseline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
