// The preparation's scan of a stack of 64 16-bit 2048² slices stored in strips, sampling a tenth
// of every page into the overview, with one and with four sampling threads, against a plain
// libtiff loop on one thread that reads the same bands (warm page cache).
#include "bench-run.hh"
#include "convert/prepare.hh"
#include "ratio-report.hh"

#include <filesystem>
#include <random>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace {

// The share of each page to sample. The scan gets it through args.ratio and the baseline computes
// its band from it, so both must use this one constant.
constexpr double ratio = 0.1;
constexpr std::uint32_t rows_per_strip = 16;

// Owns a temporary directory of one-page TIFF files, written by the constructor and removed by the
// destructor.
struct stack {
    std::filesystem::path dir;
    std::vector<std::string> files;
    std::uint32_t side = 0;

    stack()
    {
        side = vorn::bench::sized(2048u, 128u);
        std::uint32_t pages = vorn::bench::sized(64u, 4u);
        // mkdtemp() replaces the X's in place, so dir can be set only after it has succeeded.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-prep-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            std::exit(1);
        dir = tmpl;
        std::vector<std::uint16_t> row(side);
        for (std::uint32_t k = 0; k < pages; ++k) {
            files.push_back((dir / ("s" + std::to_string(k) + ".tif")).string());
            TIFF* tif = TIFFOpen(files.back().c_str(), "w");
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
            for (std::uint32_t y = 0; y < side; ++y) {
                // The mask keeps samples within 0 to 4095: x = 1000, y = 100, k = 1 gives 8401,
                // stored as 209.
                for (std::uint32_t x = 0; x < side; ++x)
                    row[x] = static_cast<std::uint16_t>((x * 7 + y * 13 + k * 101) & 0x0fff);
                TIFFWriteScanline(tif, row.data(), y, 0);
            }
            TIFFClose(tif);
        }
    }
    ~stack()
    {
        std::error_code ec;
        // The overload with ec reports a failed removal there instead of throwing out of the
        // destructor.
        std::filesystem::remove_all(dir, ec);
    }
};

// Written on the first call and shared by all rows until the program exits. The benchmarks call it
// before their timed loops, so writing the files is not measured.
const stack& the_stack()
{
    static const stack s;
    return s;
}

void prepare_vorn(benchmark::State& state, unsigned jobs)
{
    const auto& s = the_stack();
    vorn::convert::PrepareArgs args;
    args.files = s.files;
    args.resolution = {1, 1, 1};
    args.ratio = ratio;
    for (auto _ : state) {
        // A new helper for each iteration, so no scan adds to the depth or overview of the one
        // before.
        vorn::convert::prepare_helper h;
        h.scan_slices(args, jobs);
        if (h.depth != s.files.size())
            state.SkipWithError("pages missing");
        benchmark::DoNotOptimize(h.ds.get());
    }
}

// The same bands: whole strips, the band's height grown to a tenth of the page, at a random
// row of strips.
void prepare_baseline(benchmark::State& state)
{
    const auto& s = the_stack();
    std::mt19937 rng(1);
    std::vector<unsigned char> buf;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (const auto& f : s.files) {
            // The "m" turns off libtiff's memory mapping, so strips come through read calls.
            TIFF* tif = TIFFOpen(f.c_str(), "rm");
            buf.resize(static_cast<std::size_t>(TIFFStripSize(tif)));
            std::uint32_t m = rows_per_strip;
            // For a side of 2048 the target is 204.8 rows, so m grows from 16 to 208, or 13
            // strips. For a side of 128 the target is 12.8, and one strip is enough.
            while (m < s.side * ratio && m + rows_per_strip <= s.side)
                m += rows_per_strip;
            // With m = 208 there are 1840 / 16 + 1 = 116 possible starts. The last is row 1840,
            // whose band ends exactly at 2048.
            std::uint32_t y0 = rows_per_strip * (rng() % ((s.side - m) / rows_per_strip + 1));
            for (std::uint32_t y = y0; y < y0 + m && y < s.side; y += rows_per_strip) {
                TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, 0), buf.data(),
                                     static_cast<tmsize_t>(buf.size()));
                sum += buf[0];
            }
            TIFFClose(tif);
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The initializer runs before main(), so the rows are registered by the time run_with_ratios()
// starts.
const int registered = [] {
    benchmark::RegisterBenchmark("prepare-j1/vorn", prepare_vorn, 1u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("prepare-j1/baseline", prepare_baseline)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("prepare-j4/vorn", prepare_vorn, 4u)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // The same one-thread loop under a second name, so that the row with four sampling threads has
    // a baseline of its own.
    benchmark::RegisterBenchmark("prepare-j4/baseline", prepare_baseline)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return 0;
}();

} // namespace

int main(int argc, char** argv)
{
    TIFFSetWarningHandler(nullptr);
    return vorn::bench::run_with_ratios(argc, argv, 0.8, {{"prepare-j4", 3.0}});
}
