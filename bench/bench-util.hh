// Helpers of the cube benchmarks: a scratch directory with generated fixtures, decode rates
// of our code and of its baseline measured in the same run, and the printed ratio.
#pragma once

#include "bench-run.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cube-loader.hh"
#include "vorn/streambuf.hh"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn_bench {

// The directory of this process's fixtures, removed at exit.
inline const vorn::test::temp_dir& scratch()
{
    static const vorn::test::temp_dir dir;
    return dir;
}

inline std::string path(const std::string& name)
{
    return (scratch() / name).string();
}

// Encodes the test video of the decoder benchmarks (64 frames of 256 × 256, 12-bit grey with
// noise) with ffmpeg into file; output holds the encoder's options.
inline void encode_test_video(const std::string& file, const std::vector<std::string>& output)
{
    std::vector<std::string> args = {
        "-v",
        "error",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "testsrc2=" +
            vorn::bench::sized<std::string>("s=256x256:r=25:d=2.56", "s=64x64:r=25:d=0.32")};
    args.insert(args.end(), {"-vf", "format=gray12le,noise=alls=20:allf=t"});
    args.insert(args.end(), output.begin(), output.end());
    args.push_back(file);
    vorn::test::tool_output("ffmpeg", args);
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
