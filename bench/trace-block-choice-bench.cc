// The tracing robot's block choice: the queue rebuilt from 10^6 loose ends (each proposing its
// weighted candidate blocks) and 1,000 selections, against a plain loop that puts the same keys
// with the same weights into a std::unordered_map and takes the 1,000 largest from a heap (the
// goal: at least half its speed).
#include "bench-run.hh"
#include "driver/block-queue.hh"
#include "ratio-report.hh"

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::trace;

const std::size_t ends_n = bench::sized<std::size_t>(1000000, 5000);
constexpr int selections = 1000;

// 20,000 × 20,000 × 2,000 voxels in cubes of 64 × 64 × 32, one world unit per voxel.
cube_info channel()
{
    cube_info c;
    c.sizes = {20000, 20000, 2000};
    c.cube_sizes = {64, 64, 32};
    c.is_pattern = true;
    c.xform.update_direction_inv();
    return c;
}

struct loose_end {
    world_point pos, dir;
    std::int64_t weight;
};

const std::vector<loose_end>& ends()
{
    static std::vector<loose_end> e = [] {
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> xy(0, 20000), z(0, 2000), d(-40, 40);
        std::vector<loose_end> out(ends_n);
        for (auto& l : out) {
            l.pos = {xy(rng), xy(rng), z(rng)};
            const bool ahead = rng() % 2 == 0;
            l.dir = ahead ? world_point{d(rng), d(rng), d(rng)} : world_point{0, 0, 0};
            l.weight = ahead ? 150000 : 100000;
        }
        return out;
    }();
    return e;
}

// The keys and weights the loose ends propose, as the queue computes them (set-up of the
// baseline, not measured).
const std::vector<std::pair<block_key, std::int64_t>>& proposals()
{
    static std::vector<std::pair<block_key, std::int64_t>> p = [] {
        std::vector<std::pair<block_key, std::int64_t>> out;
        const block_grid grid(channel());
        for (const auto& l : ends()) {
            // One queue per end gives exactly that end's keys and summed weights.
            block_queue q;
            q.add_neighbours(grid, l.pos, l.dir, l.weight);
            for (std::int64_t idx; (idx = q.select([](const CubeSlot&) { return true; })) >= 0;) {
                auto& s = q.slot(static_cast<std::uint64_t>(idx));
                s.state = 1;
                out.emplace_back(s.offset, s.priority);
            }
        }
        return out;
    }();
    return p;
}

std::uint64_t chosen_sum = 0, baseline_sum = 0;

void BM_Queue(benchmark::State& state)
{
    const block_grid grid(channel());
    for (auto _ : state) {
        block_queue q;
        q.rebuild([&] {
            for (const auto& l : ends())
                q.add_neighbours(grid, l.pos, l.dir, l.weight);
        });
        std::uint64_t sum = 0;
        for (int i = 0; i < selections; ++i) {
            const std::int64_t idx = q.select([](const CubeSlot&) { return true; });
            if (idx < 0)
                break;
            auto& s = q.slot(static_cast<std::uint64_t>(idx));
            s.state = 1;
            sum += block_queue::queue_key(s);
        }
        chosen_sum = sum;
    }
}

void BM_Baseline(benchmark::State& state)
{
    const auto& p = proposals();
    for (auto _ : state) {
        std::unordered_map<block_key, std::int64_t, block_key_hash> sums;
        sums.max_load_factor(1.0f);
        for (const auto& [k, w] : p)
            sums[k] += w;
        std::vector<std::uint64_t> heap;
        heap.reserve(sums.size());
        for (const auto& [k, w] : sums) {
            CubeSlot s;
            s.priority = w;
            s.offset = k;
            heap.push_back(block_queue::queue_key(s));
        }
        std::make_heap(heap.begin(), heap.end());
        std::uint64_t sum = 0;
        for (int i = 0; i < selections && !heap.empty(); ++i) {
            std::pop_heap(heap.begin(), heap.end());
            sum += heap.back();
            heap.pop_back();
        }
        baseline_sum = sum;
    }
    // Both take the same 1,000 classes and z offsets.
    if (chosen_sum != 0 && chosen_sum != baseline_sum)
        state.SkipWithError("the queue chose other blocks than the baseline");
}

BENCHMARK(BM_Queue)
    ->Name("choice/vorn")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(3, 1));
BENCHMARK(BM_Baseline)
    ->Name("choice/baseline")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(3, 1));

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
