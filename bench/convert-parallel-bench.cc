// Parallel cube encodes: N encodes on N threads at once against one encode alone, so that 1.0
// means N times the one-thread rate. The ratio is held for N up to half the cores.
#include "bench-run.hh"
#include "convert-fixture.hh"
#include "convert/savewebm.hh"
#include "ratio-report.hh"

#include <map>
#include <string>
#include <thread>

namespace {

using vorn::bench::sized;

// The numbers of encodes run at once.
constexpr unsigned encode_counts[] = {2, 4, 8};

const std::vector<unsigned char>& cube()
{
    static const auto c = vorn_bench::test_cube<unsigned char>(sized(128u, 16u), sized(128u, 16u),
                                                               sized(16u, 2u), 255);
    return c;
}

void encode_one()
{
    auto work = cube();
    const unsigned s = sized(128u, 16u);
    auto file = vorn::convert::savewebm_mem(work.data(), s, s, sized(16u, 2u), {});
    benchmark::DoNotOptimize(file);
}

void parallel_vorn(benchmark::State& state)
{
    const auto n = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back(encode_one);
        for (auto& t : threads)
            t.join();
    }
    state.counters["cubes/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

void parallel_baseline(benchmark::State& state)
{
    for (auto _ : state)
        encode_one();
    state.counters["cubes/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void encode_count_args(benchmark::internal::Benchmark* b)
{
    for (unsigned n : encode_counts)
        b->Arg(n);
}

// A second or two per case: single encodes vary with the machine's load.
BENCHMARK(parallel_vorn)
    ->Name("parallel/vorn")
    ->MinTime(vorn::bench::sized(2.0, 0.001))
    ->Apply(encode_count_args)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(parallel_baseline)
    ->Name("parallel/baseline")
    ->MinTime(vorn::bench::sized(2.0, 0.001))
    ->Apply(encode_count_args)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const unsigned cores = std::thread::hardware_concurrency();
    std::printf("%u hardware threads; held up to N = %u\n", cores, cores / 2);
    // Above half the cores the encodes share cores with each other: reported, not held.
    std::map<std::string, double> beyond;
    for (unsigned n : encode_counts)
        if (n > cores / 2)
            beyond["parallel/" + std::to_string(n) + "/"] = vorn::bench::no_goal;
    return vorn::bench::run_with_ratios(argc, argv, 0.85, std::move(beyond));
}
