// The editor's model cache dump of a model of 10^6 nodes (serialised, checked by loading it
// into a scratch model, then written, synced and renamed), against writing the same bytes to a
// file and syncing it, measured in the same run; and the longest wait of a publication (the
// GUI thread's updater) while a dump runs on the thread pool.
// Goals: the longest publication wait < 100 ms (reported as stall_ms; the ratio is informative).
#include "bench-run.hh"
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;
using vorn::edge_model;

const std::uint32_t nodes = vorn::bench::sized(1000000u, 2000u);

// 1000 edges of nodes / 1000 nodes each, side by side.
void build(edge_model& m)
{
    const std::uint32_t per = nodes / 1000;
    std::vector<vorn::mem_file> files;
    for (std::uint32_t e = 0; e < 1000; ++e) {
        vorn::delta<vorn::delta_type::add_edge_> d;
        for (std::uint32_t i = 0; i < per; ++i)
            d.nodes.push_back(vorn::test::at(static_cast<int>(i), static_cast<int>(10 * e)));
        files.push_back(vorn::test::commit_file(d, 1 + e * per, e + 1));
    }
    if (!vorn::test::replay(m, files))
        std::abort();
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void BM_CacheDump(benchmark::State& state)
{
    edge_model m;
    build(m);
    vorn::test::temp_dir dir;
    const auto path = dir.path() / "cache";
    double ours = 0, base = 0, stall = 0;
    for (auto _ : state) {
        // The dump on its own thread, publications on this one as the GUI thread makes them.
        std::atomic<bool> done{false};
        bool ok = false;
        const auto t0 = clock_type::now();
        std::thread dump([&] {
            ok = vorn::dump_model_cache(
                m, [] { return 1000u; }, path);
            done = true;
        });
        while (!done) {
            const auto w = clock_type::now();
            {
                edge_model::updater u(m);
            }
            stall = std::max(stall, seconds_since(w));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        dump.join();
        ours += seconds_since(t0);
        if (!ok)
            state.SkipWithError("the dump failed its check");

        // The baseline: the file's bytes written in one go and synced.
        const std::string bytes = vorn::test::read_file(path);
        const auto b0 = clock_type::now();
        const int fd = ::open((dir.path() / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0)
            state.SkipWithError("raw write failed");
        ::close(fd);
        base += seconds_since(b0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["dump_ms"] = ours / n * 1e3;
    state.counters["write_ms"] = base / n * 1e3;
    state.counters["stall_ms"] = stall * 1e3; // goal < 100
    state.counters["ratio"] = base / ours;
}

BENCHMARK(BM_CacheDump)->Name("cache_dump")->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
