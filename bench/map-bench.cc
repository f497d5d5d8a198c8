// vorn-map: loading and writing a 10^6-node file through the program's job layer against the
// core SWC reader and writer alone (the same bytes, in the same run), and the decimation of a
// 10^5-node unbranched chain.
#include "bench-run.hh"
#include "map/decimate.hh"
#include "map/jobs.hh"
#include "ratio-report.hh"
#include "swc-sample.hh"
#include "vorn/swc-helper.hh"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path& sample_file()
{
    static const fs::path file = [] {
        fs::path f =
            fs::temp_directory_path() / ("vorn-map-bench-" + std::to_string(::getpid()) + ".swc");
        vorn::bench::write_sample_swc(f, vorn::bench::sized(1000000, 2000));
        return f;
    }();
    return file;
}

void load_write_vorn(benchmark::State& state)
{
    for (auto _ : state) {
        vorn::map::JobData job;
        job.input = sample_file();
        vorn::map::load_job(job);
        std::ostringstream out;
        vorn::map::write_swc(job, out);
        benchmark::DoNotOptimize(out.str().size());
    }
}

void load_write_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        std::ifstream in(sample_file(), std::ios::binary);
        vorn::swc_input r(in);
        std::ostringstream out;
        vorn::swc_output w(out);
        while (r.read())
            if (r._tag == vorn::swc_input::tag_node)
                w.node(r._node);
        benchmark::DoNotOptimize(out.str().size());
    }
}

vorn::map::JobData chain(std::size_t n)
{
    vorn::map::JobData job;
    std::mt19937 rng(2);
    std::normal_distribution<double> jitter(0, 0.05);
    for (std::size_t i = 0; i < n; i++) {
        vorn::swc_node x;
        x.id = static_cast<std::int64_t>(i + 1);
        x.pos = {static_cast<double>(i), jitter(rng), jitter(rng)};
        x.par_id = static_cast<std::int64_t>(i) - 1;
        job.nodes.push_back(x);
    }
    return job;
}

// The reference: one removal cost per inner node, the work of the first pass alone, which any
// decimation must do before it removes anything.
void decimate_chain_vorn(benchmark::State& state)
{
    auto job = chain(vorn::bench::sized(100000, 1000));
    for (auto _ : state)
        benchmark::DoNotOptimize(vorn::map::decimate(job, 20, 0.2).size());
}

void decimate_chain_costs(benchmark::State& state)
{
    auto job = chain(vorn::bench::sized(100000, 1000));
    for (auto _ : state) {
        double sum = 0;
        for (std::size_t i = 1; i + 1 < job.nodes.size(); i++)
            sum += vorn::map::removal_cost(job.nodes[i - 1].pos, job.nodes[i].pos,
                                           job.nodes[i + 1].pos, 20, 0.2, nullptr, 0, nullptr, 0);
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(load_write_vorn)->Name("load_write/vorn")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(load_write_baseline)
    ->Name("load_write/baseline")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(decimate_chain_vorn)->Name("decimate_chain/vorn")->Unit(benchmark::kMillisecond);
BENCHMARK(decimate_chain_costs)
    ->Name("decimate_chain/baseline-costs")
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    int rc = vorn::bench::run_with_ratios(argc, argv, 0.5);
    std::error_code ec;
    fs::remove(sample_file(), ec);
    return rc;
}
