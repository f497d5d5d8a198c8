// TIFF cube reading against a plain libtiff strip-read loop over the same file.
#include "bench-run.hh"
#include "bench-util.hh"

#include <tiffio.h>
#include <vector>

namespace {

const unsigned W = vorn::bench::sized(512u, 64u), H = W, D = vorn::bench::sized(32u, 4u);
// W is widened first so that the product is formed in 64 bits. At full size it is 512 * 512 * 32 *
// 2 = 16,777,216 bytes.
const std::uint64_t cube_bytes = std::uint64_t{W} * H * D * 2;

// Writes the file on the first call and returns its path from then on, so both benchmarks read the
// same planes.
const std::string& fixture()
{
    static const std::string file = [] {
        auto f = vorn_bench::path("cube.tif");
        TIFF* tif = TIFFOpen(f.c_str(), "w");
        std::vector<std::uint16_t> row(W);
        for (unsigned z = 0; z < D; ++z) {
            // The tags belong to one directory, and TIFFWriteDirectory below starts an empty one,
            // so they are set again for each plane.
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, W);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, H);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            // Fixes the unit that the strip loop reads: 512 rows make 32 strips per plane, each 16
            // * 512 * 2 = 16,384 bytes unpacked.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
            for (unsigned y = 0; y < H; ++y) {
                for (unsigned x = 0; x < W; ++x)
                    row[x] = static_cast<std::uint16_t>(x + y * 3 + z);
                TIFFWriteScanline(tif, row.data(), y, 0);
            }
            TIFFWriteDirectory(tif);
        }
        TIFFClose(tif);
        return f;
    }();
    return file;
}

void BM_TiffLoader(benchmark::State& state)
{
    vorn_bench::measure(state, "tiff loader", cube_bytes, [] { vorn_bench::load(fixture()); });
}

void BM_LibtiffStrips(benchmark::State& state)
{
    std::vector<char> out(cube_bytes);
    vorn_bench::measure(state, "libtiff strip loop", cube_bytes, [&] {
        TIFF* tif = TIFFOpen(fixture().c_str(), "r");
        std::size_t at = 0;
        // Opening the file already selects the first plane, hence the test at the end:
        // TIFFReadDirectory moves to the next plane and returns 0 after the last.
        do {
            for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
                // A size of -1 asks for the whole strip. Strips are packed one behind another
                // across planes, so together they fill out exactly.
                auto n = TIFFReadEncodedStrip(tif, s, out.data() + at, -1);
                at += static_cast<std::size_t>(n);
            }
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
        benchmark::DoNotOptimize(out.data());
    });
}

BENCHMARK(BM_TiffLoader)->Apply(vorn_bench::cube_case);
BENCHMARK(BM_LibtiffStrips)->Apply(vorn_bench::cube_case);

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "tiff loader", "libtiff strip loop", "libtiff is the bound");
}
