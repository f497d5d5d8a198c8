// Per-voxel work of the converter against memcpy of the same bytes: companding 16-bit voxels
// in place, and absorbing 256 × 256 tiles into the overview accumulator on one thread.
#include "bench-run.hh"
#include "convert-fixture.hh"
#include "convert/savewebm.hh"
#include "ratio-report.hh"

#include <cstring>
#include <random>

namespace {

using vorn::bench::sized;

std::vector<std::uint16_t> voxels(std::size_t n)
{
    std::mt19937 rng(7);
    std::vector<std::uint16_t> v(n);
    for (auto& x : v)
        x = static_cast<std::uint16_t>(rng());
    return v;
}

std::size_t compand_voxels()
{
    return sized<std::size_t>(std::size_t{32} << 20, 4096);
}

void compand_vorn(benchmark::State& state)
{
    auto v = voxels(compand_voxels());
    const auto fresh = v;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(v.data(), fresh.data(), v.size() * 2);
        state.ResumeTiming();
        vorn::convert::compand_12(v.data(), v.size());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size() * 2));
}

void compand_baseline(benchmark::State& state)
{
    auto v = voxels(compand_voxels());
    std::vector<std::uint16_t> out(v.size());
    for (auto _ : state) {
        std::memcpy(out.data(), v.data(), v.size() * 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.size() * 2));
}

constexpr std::uint32_t tile = 256;

std::uint32_t tiles_per_row()
{
    return sized(16u, 2u);
}

// A fresh accumulator whose slices are tiles_per_row()² tiles of 256², factors f, f, 4. With
// f = 2 a plane (56 MiB) is larger than the caches, so the merge runs at memory speed.
std::shared_ptr<vorn::convert::dshelper> accumulator(std::uint32_t f)
{
    return vorn_bench::accumulator(tile * tiles_per_row(), f, 4);
}

void add_tile_vorn(benchmark::State& state)
{
    const auto data = voxels(std::size_t{tile} * tile);
    const auto f = static_cast<std::uint32_t>(state.range(0));
    auto d = accumulator(f);
    std::uint32_t next = 0;
    const std::uint32_t per_slice = tiles_per_row() * tiles_per_row();
    for (auto _ : state) {
        std::uint32_t z = next / per_slice, t = next % per_slice;
        if (z == 8) { // two planes filled: start over outside the timing
            state.PauseTiming();
            d = accumulator(f);
            next = 0;
            z = t = 0;
            state.ResumeTiming();
        }
        d->add_tile(z, t % tiles_per_row() * tile, t / tiles_per_row() * tile, tile, tile,
                    data.data());
        ++next;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size() * 2));
}

void add_tile_baseline(benchmark::State& state)
{
    const auto data = voxels(std::size_t{tile} * tile);
    std::vector<std::uint16_t> out(data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), data.size() * 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size() * 2));
}

BENCHMARK(compand_vorn)->Name("compand/vorn");
BENCHMARK(compand_baseline)->Name("compand/baseline");
// The argument is the factor in x and y; the baseline copies the tile whatever it is.
BENCHMARK(add_tile_vorn)->Name("add_tile/vorn")->Arg(2)->Arg(8);
BENCHMARK(add_tile_baseline)->Name("add_tile/baseline")->Arg(2)->Arg(8);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.3);
}
