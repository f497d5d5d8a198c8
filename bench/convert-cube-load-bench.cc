// Gathering every cube of a 16-bit stack stored in strips of 16 rows (plain and Deflate),
// neighbour after neighbour, with a tile cache of 4 GiB against none (-B 4 against -B 0): with
// the cache a strip is decoded once for all the cubes that meet it. Reports the strips decoded
// per cube of both.
#include "bench-run.hh"
#include "convert-tiff-fixture.hh"
#include "convert/conversion-helper.hh"
#include "convert/prepare-args.hh"
#include "ratio-report.hh"

#include <iostream>
#include <map>
#include <memory>

namespace {

using vorn::bench::sized;
using namespace vorn::convert;

std::uint32_t side()
{
    return sized(1024u, 256u);
}
std::uint32_t depth()
{
    return sized(32u, 4u);
}
constexpr std::uint32_t cube_side = 128, cube_depth = 16;

// The prepared work directory of the stack, made once per compression.
std::filesystem::path work(std::uint16_t compression)
{
    static std::map<std::uint16_t, std::filesystem::path> works;
    auto& w = works[compression];
    if (w.empty()) {
        auto page = vorn::test::make_page(side(), side(), 16);
        auto v = vorn_bench::test_cube<std::uint16_t>(side(), side(), 1, 65535);
        page.samples.assign(v.begin(), v.end());
        page.rows_per_strip = 16;
        page.compression = compression;
        const std::string name = "stack-" + std::to_string(compression);
        const auto file = (vorn_bench::tiff_dir() / (name + ".tif")).string();
        vorn::test::write_tiff(file, std::vector<vorn::test::tiff_page>(depth(), page));
        PrepareArgs args;
        args.files = {file};
        args.resolution = {1, 1, 1};
        args.cube_size = {cube_side, cube_side, std::min(cube_depth, depth())};
        args.factors = {2, 2, 1};
        args.ratio = 0;
        w = vorn_bench::tiff_dir() / name;
        args.prepare(w, 2);
    }
    return w;
}

void load_all(benchmark::State& state, std::uint16_t compression, std::uint64_t cache_bytes)
{
    std::uint64_t decoded = 0, cubes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        conversion_helper h(std::nullopt, 1);
        std::ostringstream log;
        h.load_state(work(compression), log);
        h.cache = std::make_shared<cache_helper>(cache_bytes);
        const auto [W, H, D] = h.state.sizes;
        const auto [cx, cy, cz] = h.state.cube_size;
        state.ResumeTiming();
        for (std::uint32_t z0 = 0; z0 < D; z0 += cz)
            for (std::uint32_t y0 = 0; y0 < H; y0 += cy)
                for (std::uint32_t x0 = 0; x0 < W; x0 += cx) {
                    const job_id id{x0, y0, z0, 0, job_kind::cube};
                    job_st job;
                    job.data = std::make_unique<std::uint16_t[]>(std::size_t{cx} * cy * cz);
                    for (std::uint32_t z = z0; z < std::min(z0 + cz, D); ++z) {
                        auto it = h.open_slices.find(z);
                        auto* f =
                            it == h.open_slices.end() ? h.open_slice(z, false) : it->second.get();
                        f->busy = true;
                        h.handle_slice_work(id, z, *f, job);
                        f->busy = false;
                    }
                    decoded += job.stats.tiles - job.stats.cached;
                    ++cubes;
                }
    }
    state.counters["strips_decoded_per_cube"] =
        static_cast<double>(decoded) / static_cast<double>(cubes);
}

void plain_vorn(benchmark::State& state)
{
    load_all(state, COMPRESSION_NONE, std::uint64_t{4} << 30);
}
void plain_baseline(benchmark::State& state)
{
    load_all(state, COMPRESSION_NONE, 0);
}
void deflate_vorn(benchmark::State& state)
{
    load_all(state, COMPRESSION_ADOBE_DEFLATE, std::uint64_t{4} << 30);
}
void deflate_baseline(benchmark::State& state)
{
    load_all(state, COMPRESSION_ADOBE_DEFLATE, 0);
}

BENCHMARK(plain_vorn)->Name("plain/vorn")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_baseline)->Name("plain/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deflate_vorn)->Name("deflate/vorn")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(deflate_baseline)->Name("deflate/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // A cube 128 wide meets an eighth of a strip 1024 wide: the cache saves seven decodings of
    // eight. Plain strips cost little to read again, so there the cache must only not lose.
    return vorn::bench::run_with_ratios(argc, argv, 1.0, {{"deflate", 2.0}});
}
