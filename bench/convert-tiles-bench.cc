// The overview accumulator from 8 threads, each on a plane of its own, against one thread
// absorbing the same tiles: tiles of different planes merge in parallel.
#include "bench-run.hh"
#include "convert-fixture.hh"
#include "ratio-report.hh"

#include <barrier>
#include <random>
#include <thread>

namespace {

using vorn::bench::sized;

constexpr std::uint32_t tile = 256;
constexpr unsigned threads = 8;

std::uint32_t tiles_per_row()
{
    return sized(8u, 1u);
}

const std::vector<std::uint16_t>& tile_data()
{
    static const auto v = [] {
        std::mt19937 rng(11);
        std::vector<std::uint16_t> t(std::size_t{tile} * tile);
        for (auto& x : t)
            x = static_cast<std::uint16_t>(rng());
        return t;
    }();
    return v;
}

std::shared_ptr<vorn::convert::dshelper> accumulator()
{
    return vorn_bench::accumulator(tile * tiles_per_row(), 2, 1);
}

// Every tile of slice z (= plane z).
void fill_slice(vorn::convert::dshelper& d, std::uint32_t z)
{
    for (std::uint32_t y = 0; y < tiles_per_row(); ++y)
        for (std::uint32_t x = 0; x < tiles_per_row(); ++x)
            d.add_tile(z, x * tile, y * tile, tile, tile, tile_data().data());
}

// Both sides time only the absorbing, by threads that live across the iterations as a
// converter's reading threads do (their scratch space is warm); the previous accumulator is
// released while the timing is paused.
void planes_vorn(benchmark::State& state)
{
    std::shared_ptr<vorn::convert::dshelper> d;
    std::barrier sync(threads + 1);
    bool stop = false;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (;;) {
                sync.arrive_and_wait(); // an accumulator to fill, or the end
                if (stop)
                    return;
                fill_slice(*d, t);
                sync.arrive_and_wait(); // filled
            }
        });
    for (auto _ : state) {
        state.PauseTiming();
        d = accumulator();
        state.ResumeTiming();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    stop = true;
    sync.arrive_and_wait();
    for (auto& th : pool)
        th.join();
}

void planes_baseline(benchmark::State& state)
{
    std::shared_ptr<vorn::convert::dshelper> d;
    for (auto _ : state) {
        state.PauseTiming();
        d = accumulator();
        state.ResumeTiming();
        for (unsigned t = 0; t < threads; ++t)
            fill_slice(*d, t);
    }
}

BENCHMARK(planes_vorn)->Name("planes8/vorn")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(planes_baseline)->Name("planes8/baseline")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 5.0);
}
