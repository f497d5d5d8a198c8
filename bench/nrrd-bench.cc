// NRRD gzip cube reading against gzip -dc of the same body.
#include "bench-run.hh"
#include "bench-util.hh"
#include "vorn/nrrd-output.hh"

#include <random>
#include <sstream>

namespace {

// Loads a gzip-compressed NRRD cube through the library and, for comparison, runs the gzip tool on
// the same compressed data. The first call of fixture() writes both files, which later calls
// reuse. Both cases pass the uncompressed size to measure.
const unsigned W = vorn::bench::sized(256u, 32u), H = W, D = vorn::bench::sized(64u, 8u);
// Two bytes per voxel: 256 x 256 x 64 gives 8388608. Starting from a 64-bit value keeps the
// product from wrapping.
const std::uint64_t cube_bytes = std::uint64_t{W} * H * D * 2;

struct files {
    std::string nrrd, body;
};

const files& fixture()
{
    static const files f = [] {
        vorn::cube c(vorn::cube_type::u16, {W, H, D});
        auto v = c.view();
        std::mt19937 rng(1);
        for (unsigned z = 0; z < D; ++z)
            for (unsigned y = 0; y < H; ++y) {
                auto* row =
                    reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride());
                // A smooth ramp plus noise of 0 to 63; the largest full-size value, 1842, fits 16
                // bits.
                for (unsigned x = 0; x < W; ++x)
                    row[x] = static_cast<std::uint16_t>(x * 4 + y + z * 8 + (rng() & 63));
            }
        std::ostringstream out;
        vorn::nrrd_output(out, true).finish(c);
        auto bytes = out.str();
        files r{vorn_bench::path("cube.nrrd"), vorn_bench::path("body.gz")};
        vorn::test::write_file(r.nrrd, bytes);
        // The first blank line ends the NRRD header; the gzip stream starts right after it.
        vorn::test::write_file(r.body, bytes.substr(bytes.find("\n\n") + 2));
        return r;
    }();
    return f;
}

void BM_NrrdLoader(benchmark::State& state)
{
    vorn_bench::measure(state, "nrrd gzip loader", cube_bytes,
                        [] { vorn_bench::load(fixture().nrrd); });
}

void BM_GzipDc(benchmark::State& state)
{
    std::vector<std::string> args = {"-dc", fixture().body};
    vorn_bench::measure(state, "gzip -dc", cube_bytes,
                        [&] { vorn::test::tool_output("gzip", args, {.discard_output = true}); });
}

BENCHMARK(BM_NrrdLoader)->Apply(vorn_bench::cube_case);
BENCHMARK(BM_GzipDc)->Apply(vorn_bench::cube_case);

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "nrrd gzip loader", "gzip -dc", "inflate bound");
}
