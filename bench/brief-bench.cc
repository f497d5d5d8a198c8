// vorn-brief --dist: the all-pairs comparison on 8 threads against the same work on 1 thread,
// measured in the same run (the ratio is the speed-up).
#include "bench-run.hh"
#include "brief/dist.hh"
#include "ratio-report.hh"

#include <filesystem>
#include <fstream>
#include <omp.h>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Writes the files on the first call and returns the same paths afterwards, so both thread counts
// compare identical input and main can find the files to delete.
const std::vector<std::string>& sample_files()
{
    static const std::vector<std::string> files = [] {
        std::vector<std::string> v;
        std::mt19937 rng(3);
        std::normal_distribution<double> step(0, 1);
        for (int f = 0; f < vorn::bench::sized(16, 4); f++) {
            // The process id keeps programs running at the same time from overwriting each other's
            // files.
            fs::path p =
                fs::temp_directory_path() / ("vorn-brief-bench-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(f) + ".swc");
            std::ofstream out(p);
            double x = 0, y = 0, z = 0;
            for (int i = 1; i <= vorn::bench::sized(300, 30); i++) {
                // A random walk that drifts by about 2 per point along x and has no drift in y and
                // z.
                x += 2 + step(rng);
                y += step(rng);
                z += step(rng);
                // An SWC row: id, type, position, radius, parent. Point 1 is the root with parent
                // -1; point 2 has parent 1, and so on, giving one unbranched chain.
                out << i << " 3 " << x << ' ' << y << ' ' << z << " 1 " << (i == 1 ? -1 : i - 1)
                    << '\n';
            }
            v.push_back(p.string());
        }
        return v;
    }();
    return files;
}

void dist_threads(benchmark::State& state, int threads)
{
    // Sets the team size for the parallel regions that follow, so each benchmark must set its own
    // before the loop.
    omp_set_num_threads(threads);
    for (auto _ : state) {
        std::ostringstream out, err;
        vorn::brief::dist_all(sample_files(), 1.0, out, err);
        benchmark::DoNotOptimize(out.str().size());
    }
}

void dist_vorn(benchmark::State& state)
{
    dist_threads(state, 8);
}

void dist_baseline(benchmark::State& state)
{
    dist_threads(state, 1);
}

} // namespace

BENCHMARK(dist_vorn)->Name("dist_8_threads/vorn")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(dist_baseline)
    ->Name("dist_8_threads/baseline")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    int rc = vorn::bench::run_with_ratios(argc, argv, 2.0);
    // If a filter kept every benchmark from running, this call creates the files and the loop
    // removes them at once. The error_code overload keeps a failed removal from throwing, so rc is
    // still returned.
    for (auto& f : sample_files()) {
        std::error_code ec;
        fs::remove(f, ec);
    }
    return rc;
}
