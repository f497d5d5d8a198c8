// Reading a 16-bit TIFF page in 256² tiles with for_each_tiff_tile, and hashing its pixels with
// hash_tiff, against a plain libtiff loop that decodes every block into one buffer (plus zlib's
// crc32 over those bytes for the hash), on the same file.
#include "convert-tiff-fixture.hh"
#include "convert/tiff-hash.hh"
#include "convert/tiff-slice.hh"
#include "ratio-report.hh"

#include <sstream>
#include <zlib.h>

namespace {

using namespace vorn_bench;

void tiles_vorn(benchmark::State& state, const tiff_case& c)
{
    // The first call for a case writes its file, so it has to stay outside the timed loop.
    const std::string file = tiff_file(c);
    const std::uint32_t side = tiff_side();
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(file.c_str(), "r");
        std::uint64_t sum = 0, tiles = 0;
        bool ok = vorn::convert::for_each_tiff_tile(
            tif, 256, 256,
            [&](std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, const void* data) {
                // Only the first sample of each tile is touched, so that the time is the reader's
                // and not that of a pass over the pixels.
                sum += static_cast<const unsigned short*>(data)[0];
                ++tiles;
                return true;
            });
        TIFFClose(tif);
        // Rounded up, so that a partial tile at the edge counts: a side of 4096 gives 16 × 16 =
        // 256 tiles, a side of 256 gives one.
        if (!ok || tiles != std::uint64_t{(side + 255) / 256} * ((side + 255) / 256))
            state.SkipWithError("tiles missing");
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * side * side * 2);
}

void tiles_baseline(benchmark::State& state, const tiff_case& c)
{
    const std::string file = tiff_file(c);
    const std::uint32_t side = tiff_side();
    // Kept across iterations, so that after the first pass read_plain finds enough capacity and
    // doesn't allocate again.
    std::vector<unsigned char> bytes;
    for (auto _ : state) {
        read_plain(file, bytes);
        // At least the raster's size, not exactly it, because TIFF tiles at an edge are padded to
        // full size. A file that didn't open leaves the buffer empty and fails here as well.
        if (bytes.size() < std::size_t{side} * side * 2)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * side * side * 2);
}

void hash_vorn(benchmark::State& state, const tiff_case& c)
{
    const std::string file = tiff_file(c);
    for (auto _ : state) {
        std::ostringstream out, err;
        if (!vorn::convert::hash_tiff(file.c_str(), out, err))
            state.SkipWithError("no checksum");
        benchmark::DoNotOptimize(out.str());
    }
}

void hash_baseline(benchmark::State& state, const tiff_case& c)
{
    const std::string file = tiff_file(c);
    std::vector<unsigned char> bytes;
    for (auto _ : state) {
        read_plain(file, bytes);
        // The length fits zlib's 32-bit count: 4096 × 4096 × 2 is 33,554,432 bytes.
        uLong crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
        benchmark::DoNotOptimize(crc);
    }
}

// The reader and the hash give the libtiff loop's pixels (the strip file's blocks are the
// raster itself).
void check_once()
{
    const std::string file = tiff_file(tiff_cases[0]);
    std::vector<unsigned char> bytes;
    read_plain(file, bytes);
    std::uint32_t side = tiff_side();
    unsigned char head[8];
    // The side goes in twice, as two 32-bit little-endian numbers ahead of the pixels: 4096
    // becomes 00 10 00 00 00 10 00 00. One value serves for both only because the page is square.
    for (int i = 0; i < 4; ++i)
        head[i] = head[4 + i] = static_cast<unsigned char>(side >> (8 * i));
    uLong crc = crc32(0, head, 8);
    // Passing the previous result carries the checksum on, as if the eight bytes and the pixels
    // were one buffer.
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    std::ostringstream out, err;
    // The result needs no test of its own: without a checksum in the output, the comparison below
    // fails.
    vorn::convert::hash_tiff(file.c_str(), out, err);
    char want[16];
    std::snprintf(want, sizeof want, "0x%08lx", crc);
    // Searching backwards from position 0 tests for a prefix, so text after the ten characters of
    // the checksum is allowed.
    if (out.str().rfind(want, 0) != 0) {
        std::fprintf(stderr, "hash %s differs from %s\n", out.str().c_str(), want);
        std::exit(1);
    }
}

// Runs before main and gives each page layout four benchmarks, such as "tiles-strips16/vorn". Both
// sides of a pair get the same case and so read the same file.
const int registered = [] {
    for (const auto& c : tiff_cases) {
        std::string n = c.name;
        benchmark::RegisterBenchmark(("tiles-" + n + "/vorn").c_str(), tiles_vorn, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("tiles-" + n + "/baseline").c_str(), tiles_baseline, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("hash-" + n + "/vorn").c_str(), hash_vorn, c)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("hash-" + n + "/baseline").c_str(), hash_baseline, c)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

} // namespace

int main(int argc, char** argv)
{
    // Comes first, so that a wrong checksum ends the process with status 1 before anything is
    // timed.
    check_once();
    return vorn::bench::run_with_ratios(argc, argv, 0.85);
}
