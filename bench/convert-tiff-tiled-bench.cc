// A tiled copy of a 16-bit TIFF page with convert_to_tiled, on tmpfs, against tiffcp making
// 1024² tiles with separate planes from the same file.
#include "convert-tiff-fixture.hh"
#include "convert/tiff-tiled.hh"
#include "ratio-report.hh"
#include "vorn-test/run-tool.hh"

namespace {

using namespace vorn_bench;

void tiled_vorn(benchmark::State& state, const tiff_case& c)
{
    // Writes the source page on first use, before the timing starts. Opening and closing it for
    // each copy is timed, as tiffcp also has to open its input on every run.
    const std::string file = tiff_file(c);
    const auto out = tiff_dir() / "copy.tif";
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(file.c_str(), "r");
        bool ok = vorn::convert::convert_to_tiled(tif, out, 0, {}, nullptr);
        TIFFClose(tif);
        if (!ok)
            state.SkipWithError("conversion failed");
    }
}

void tiled_baseline(benchmark::State& state, const tiff_case& c)
{
    const std::string file = tiff_file(c);
    const auto out = (tiff_dir() / "tiffcp.tif").string();
    for (auto _ : state) {
        // Clears the copy of the previous iteration, so that tiffcp creates its output each time.
        // On the first pass there is nothing to remove, which is not an error.
        std::filesystem::remove(out);
        // Runs as a process of its own, so its start-up is part of the baseline's time.
        auto res = vorn::test::run_tool(
            "tiffcp", {"-p", "separate", "-t", "-w", "1024", "-l", "1024", file, out});
        if (res.status != 0)
            state.SkipWithError("tiffcp failed");
    }
}

// Real time is needed for the comparison: tiffcp works in a child process, whose CPU time wouldn't
// appear in that of the benchmark's thread.
const int registered = [] {
    for (const auto& c : tiff_cases) {
        std::string n = c.name;
        benchmark::RegisterBenchmark(("tiled-" + n + "/vorn").c_str(), tiled_vorn, c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("tiled-" + n + "/baseline").c_str(), tiled_baseline, c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}();

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.8);
}
