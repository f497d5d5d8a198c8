// vorn-show: loading a 10^6-node SWC file into the node map (marks, loop pass, view box)
// against the core SWC reader reading the same file alone.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "show/swc-loader.hh"
#include "swc-sample.hh"
#include "vorn/swc-helper.hh"

#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The static initialiser runs on the first call only, so every later call returns the same path
// without writing again; the process id in the name keeps concurrent runs apart.
const fs::path& sample_file()
{
    static const fs::path file = [] {
        fs::path f =
            fs::temp_directory_path() / ("vorn-show-bench-" + std::to_string(::getpid()) + ".swc");
        vorn::bench::write_sample_swc(f, vorn::bench::sized(1000000, 2000));
        // Append mode keeps the nodes just written, which a plain open would truncate; the
        // temporary stream closes at the end of this statement, before the path is handed out.
        std::ofstream(f, std::ios::app) << "#Vorn!1@root=n\n";
        return f;
    }();
    return file;
}

void load_vorn(benchmark::State& state)
{
    sample_file(); // written before the clock runs
    std::size_t n = 0;
    for (auto _ : state) {
        vorn::show::NodeMap nodes;
        vorn::show::load_swc(nodes, {sample_file()}, {});
        n = nodes.size();
    }
    // Checks the last iteration's map only; the size must match exactly, so the appended line must
    // not count as a node.
    if (n != vorn::bench::sized<std::size_t>(1000000, 2000))
        state.SkipWithError("nodes missing");
}

void load_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        // Reopened in each iteration, since a stream already read to its end would yield no nodes.
        std::ifstream in(sample_file(), std::ios::binary);
        vorn::swc_input r(in);
        std::size_t nodes = 0;
        while (r.read())
            nodes += r._tag == vorn::swc_input::tag_node;
        benchmark::DoNotOptimize(nodes);
    }
}

} // namespace

BENCHMARK(load_vorn)->Name("load/vorn")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(load_baseline)->Name("load/baseline")->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    int rc = vorn::bench::run_with_ratios(argc, argv, 0.5);
    std::error_code ec;
    // With the error code a failed removal does not throw, and the benchmark's result is still
    // returned.
    fs::remove(sample_file(), ec);
    return rc;
}
