// Helpers of the cube benchmarks: a scratch directory with generated fixtures, decode rates
// of our code and of its baseline measured in the same run, and the printed ratio.
#pragma once

#include "bench-run.hh"
#include "vorn/cube-loader.hh"
#include "vorn/streambuf.hh"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace vorn_bench {

inline const std::filesystem::path& scratch()
{
    static const std::filesystem::path dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("vorn-bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("vorn-bench." + std::to_string(::getpid())),
                                        ec);
        });
        return d;
    }();
    return dir;
}

inline std::string path(const std::string& name)
{
    return (scratch() / name).string();
}

inline void sh(const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

inline void write_file(const std::string& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Decoded megabytes per second of each benchmark, by name.
inline std::map<std::string, double>& rates()
{
    static std::map<std::string, double> r;
    return r;
}

// Times the benchmark loop and records its rate for `bytes` decoded per iteration.
template <typename F>
void measure(benchmark::State& state, const std::string& name, std::uint64_t bytes, F&& body)
{
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    rates()[name] = s > 0 ? static_cast<double>(bytes) * state.iterations() / s / 1e6 : 0;
}

// How each case runs: timed in milliseconds of real time, for at least a second (in a smoke run,
// once).
inline void cube_case(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->MinTime(vorn::bench::sized(1.0, 0.001))->UseRealTime();
}

// Loads a cube file with our loader; returns the decoded bytes.
inline std::uint64_t load(const std::string& file)
{
    auto sb = vorn::make_streambuf(file.c_str());
    auto loader = vorn::make_cube_loader(file, *sb);
    auto c = loader->load_cube();
    auto v = c.view();
    benchmark::DoNotOptimize(v.data());
    return std::uint64_t{v.width()} * v.height() * v.depth() * vorn::voxel_bytes(v.type());
}

inline int run(int argc, char** argv, const std::string& ours, const std::string& baseline,
               const char* goal)
{
    vorn::bench::checked_reporter reporter;
    int rc = vorn::bench::run(argc, argv, reporter);
    auto& r = rates();
    if (!vorn::bench::smoke() && r.count(ours) && r.count(baseline) && r[baseline] > 0)
        std::printf("%s: %.1f MB/s, baseline %s: %.1f MB/s, ratio %.2f (%s)\n", ours.c_str(),
                    r[ours], baseline.c_str(), r[baseline], r[ours] / r[baseline], goal);
    return rc;
}

} // namespace vorn_bench
