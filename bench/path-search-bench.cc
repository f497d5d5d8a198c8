// The path search of Connect on a 256^3 unsigned 16-bit cube with a bright tube (a path of
// about 200 voxels) through a dim, noisy background: latency (p50, p99) of find_path with the
// edge-anchored and the position-anchored strategy, against a plain one-sided Dijkstra over the
// same voxels with the same costs and neighbours (goal: 1.5x or more, p50 below 50 ms). Also
// the time to give up on a dark cube at the expansion limit (goal: below 150 ms; a Dijkstra
// settling as many voxels is shown for reference) and the delay from setting the cancel byte
// to the search's end.
#include "bench-run.hh"
#include "fix/misc/path-search.hh"
#include "ratio-report.hh"
#include "vorn-test/edge-model-check.hh"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <queue>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace vorn;
using namespace vorn::fix;
using vorn::bench::sized;
using clock_type = std::chrono::steady_clock;

const unsigned side = sized(256u, 48u);
const unsigned tube_len = sized(100u, 16u); // each of the tube's two legs

// The tube runs along x from (c - L, c, c) to (c, c, c), then along y to (c, c + L, c).
bool in_tube(unsigned x, unsigned y, unsigned z)
{
    const unsigned c = side / 2;
    return z == c &&
           ((y == c && x + tube_len >= c && x <= c) || (x == c && y >= c && y <= c + tube_len));
}

struct fixture {
    affine_xform xform;
    cube tube{cube_type::u16, {side, side, side}};
    cube dark{cube_type::u16, {side, side, side}};
    edge_model model;
    Position start_on_edge, start_free, end;

    fixture()
    {
        xform.update_direction_inv();
        xform.update_resolution();
        std::mt19937 rng(5);
        std::uniform_int_distribution<unsigned> noise(6000, 10000);
        cube_view v = tube.view(), d = dark.view();
        std::memset(d.data(), 0, d.zstride() * side);
        for (unsigned z = 0; z < side; ++z)
            for (unsigned y = 0; y < side; ++y)
                for (unsigned x = 0; x < side; ++x) {
                    const std::uint16_t val = in_tube(x, y, z) ? 60000 : std::uint16_t(noise(rng));
                    std::memcpy(v.data() + z * v.zstride() + y * v.ystride() + 2 * x, &val, 2);
                }
        const double c = side / 2 + 0.5;
        // A reconstructed edge of 12 points leading up to the tube's start.
        std::vector<node_attr> pts;
        for (int i = 0; i < 12; ++i)
            pts.push_back(node_attr{{node_attr::double_to_ipos(c - tube_len - 11 + i),
                                     node_attr::double_to_ipos(c), node_attr::double_to_ipos(c)},
                                    misc_attr{}});
        {
            edge_model::loader l(model);
            const bool loaded =
                l.load_file(vorn::test::commit_file(delta<delta_type::add_edge_>{{}, {}, pts}, 1));
            if (!loaded)
                std::abort();
        }
        edge_model::updater(model).apply();
        const auto e = model._nodes.at(2).edge;
        start_on_edge = {e, 10 * 128, pts[11].ipos[0], pts[11].ipos[1], pts[11].ipos[2], 1};
        start_free = {0, 0, pts[11].ipos[0], pts[11].ipos[1], pts[11].ipos[2], 1};
        end = {0,
               0,
               node_attr::double_to_ipos(c),
               node_attr::double_to_ipos(c + tube_len),
               node_attr::double_to_ipos(c),
               1};
    }

    // Across the dark cube, from the corner voxel to the opposite one.
    PathSearch dark_job(const std::atomic<std::uint8_t>* cancel)
    {
        PathSearch j = job(1, dark, cancel);
        const std::int32_t far = node_attr::double_to_ipos(side - 0.5);
        j.start = {0, 0, 512, 512, 512, 1};
        j.end = {0, 0, far, far, far, 1};
        return j;
    }

    PathSearch job(std::uint32_t strategy, const cube& c, const std::atomic<std::uint8_t>* cancel)
    {
        return {&model, strategy == 0 ? start_on_edge : start_free,
                end,    strategy,
                cancel, c,
                &xform, {},
                {0, 1}};
    }
};

fixture& the_fixture()
{
    static fixture f;
    return f;
}

void latencies(benchmark::State& state, std::vector<double>& ms)
{
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}

void tube_vorn(benchmark::State& state, std::uint32_t strategy)
{
    fixture& f = the_fixture();
    const PathSearch job = f.job(strategy, f.tube, nullptr);
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        path_delta d = find_path(job);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (d.nodes.size() < 2) {
            state.SkipWithError("no path");
            return;
        }
        benchmark::DoNotOptimize(d);
    }
    latencies(state, ms);
}

void tube_s0_vorn(benchmark::State& state)
{
    tube_vorn(state, 0);
}

void tube_s1_vorn(benchmark::State& state)
{
    tube_vorn(state, 1);
}

// Dijkstra from the start voxel until the end voxel is settled (its cost), or until `limit`
// voxels are settled (-1).
double dijkstra(const cube& c, std::uint64_t from, std::uint64_t to,
                std::uint64_t limit = ~std::uint64_t{0})
{
    const cube_view v = c.view();
    const std::uint64_t row = v.ystride() / 2, w = v.width(), h = v.height(), dpt = v.depth();
    auto intensity = [&](std::uint64_t i) {
        std::uint16_t raw;
        std::memcpy(&raw, v.data() + 2 * i, 2);
        return 255 * (raw / 65535.0);
    };
    std::unordered_map<std::uint64_t, double> best;
    std::unordered_map<std::uint64_t, bool> done;
    using item = std::pair<double, std::uint64_t>;
    std::priority_queue<item, std::vector<item>, std::greater<>> q;
    best[from] = 0;
    q.push({0, from});
    const long d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    while (!q.empty()) {
        const auto [cost, i] = q.top();
        q.pop();
        if (done[i])
            continue;
        done[i] = true;
        if (i == to)
            return cost;
        if (--limit == 0)
            return -1;
        const std::uint64_t x = i % row, y = i / row % h, z = i / row / h;
        const double a = intensity(i);
        for (const auto& s : d) {
            if (x + s[0] >= w || y + s[1] >= h || z + s[2] >= dpt)
                continue;
            const std::uint64_t j = (x + s[0]) + ((y + s[1]) + (z + s[2]) * h) * row;
            const double nc = cost + (1 / (a + 0.007) + 1 / (intensity(j) + 0.007)) * 0.5;
            auto [it, fresh] = best.try_emplace(j, nc);
            if (fresh || nc < it->second) {
                it->second = nc;
                q.push({nc, j});
            }
        }
    }
    return -1;
}

void tube_baseline(benchmark::State& state)
{
    fixture& f = the_fixture();
    const std::uint64_t row = f.tube.view().ystride() / 2;
    const std::uint64_t c = side / 2;
    const std::uint64_t from = (c - tube_len) + (c + c * side) * row;
    const std::uint64_t to = c + ((c + tube_len) + c * side) * row;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        const double cost = dijkstra(f.tube, from, to);
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
        if (cost < 0) {
            state.SkipWithError("no path");
            return;
        }
        benchmark::DoNotOptimize(cost);
    }
    latencies(state, ms);
}

// A dark cube with the ends far apart: the search gives up at the expansion limit.
void dark_limit(benchmark::State& state)
{
    fixture& f = the_fixture();
    const PathSearch job = f.dark_job(nullptr);
    for (auto _ : state) {
        path_delta d = find_path(job);
        if (!d.nodes.empty() && !vorn::bench::smoke()) {
            state.SkipWithError("found a path on the dark cube");
            return;
        }
        benchmark::DoNotOptimize(d);
    }
}

// The plain Dijkstra on the same dark cube, settling as many voxels as the search expands.
void dark_limit_baseline(benchmark::State& state)
{
    fixture& f = the_fixture();
    const std::uint64_t row = f.dark.view().ystride() / 2, s1 = side - 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(dijkstra(f.dark, 0, s1 + (s1 + s1 * side) * row, 500000));
}

// From setting the cancel byte to the end of find_path on another thread.
void cancel_delay(benchmark::State& state)
{
    fixture& f = the_fixture();
    std::vector<double> ms;
    for (auto _ : state) {
        std::atomic<std::uint8_t> cancel{0};
        std::atomic<bool> started{false};
        const PathSearch job = f.dark_job(&cancel);
        clock_type::time_point end_time;
        std::thread t([&] {
            started = true;
            (void)find_path(job);
            end_time = clock_type::now();
        });
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // let the search get going
        const auto t0 = clock_type::now();
        cancel.store(1);
        t.join();
        ms.push_back(std::chrono::duration<double, std::milli>(end_time - t0).count());
    }
    latencies(state, ms);
}

// Registered with their names ("<case>/vorn" against "<case>/baseline") and fixed iterations.
const bool registered = [] {
    struct entry {
        const char* name;
        void (*fn)(benchmark::State&);
        int iterations;
    };
    const entry cases[] = {
        {"tube-s0/vorn", tube_s0_vorn, sized(30, 2)},
        {"tube-s0/baseline", tube_baseline, sized(30, 2)},
        {"tube-s1/vorn", tube_s1_vorn, sized(30, 2)},
        {"tube-s1/baseline", tube_baseline, sized(30, 2)},
        {"dark-limit/vorn", dark_limit, sized(5, 1)},
        {"dark-limit/baseline-dijkstra", dark_limit_baseline, sized(5, 1)},
        {"cancel-delay", cancel_delay, sized(10, 2)},
    };
    for (const auto& c : cases)
        benchmark::RegisterBenchmark(c.name, c.fn)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(c.iterations);
    return true;
}();

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 1.5);
}
