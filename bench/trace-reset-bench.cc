// The automatic reset selection on models of 100,000 and 1,000,000 nodes (random walks of 100
// nodes at one density) against hashing every point into the 64-unit grid (the goal: at least
// 0.1 of its speed, and the large model within 12 times the small one's time). The scaling
// bound compares the median call at each size, so that one call slowed by the machine's other
// work does not decide it.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "trace/reset-selection.hh"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using namespace vorn;
using clock_type = std::chrono::steady_clock;

const std::int64_t small_n = bench::sized<std::int64_t>(100000, 2000);
const std::int64_t large_n = bench::sized<std::int64_t>(1000000, 20000);

edge_model& model(std::int64_t n)
{
    static std::map<std::int64_t, std::unique_ptr<edge_model>> models;
    auto& m = models[n];
    if (m)
        return *m;
    m = std::make_unique<edge_model>();
    std::mt19937 rng(5);
    // The same density at every size: the volume grows with the node count.
    const double side = 1000.0 * std::cbrt(static_cast<double>(n) / 100000.0);
    std::uniform_real_distribution<double> start(0, side), step(-1, 1);
    edge_model::updater u(*m);
    node_id next = 1;
    for (std::int64_t c = 0; c < n / 100; ++c) {
        double p[3] = {start(rng), start(rng), start(rng) / 10};
        std::vector<node_attr> attrs;
        std::vector<node_id> ids;
        for (int i = 0; i < 100; ++i) {
            for (double& v : p)
                v += step(rng);
            attrs.push_back(
                node_attr{{node_attr::double_to_ipos(p[0]), node_attr::double_to_ipos(p[1]),
                           node_attr::double_to_ipos(p[2])},
                          misc_attr{0x10000}});
            ids.push_back(next++);
        }
        m->add_vert(ids.front(), attrs.front());
        m->add_vert(ids.back(), attrs.back());
        m->connect(ids.front(), ids.back(), attrs, ids);
    }
    u.apply();
    return *m;
}

std::map<std::int64_t, double>& times()
{
    static std::map<std::int64_t, double> t;
    return t;
}

void BM_Reset(benchmark::State& state)
{
    const std::int64_t n = state.range(0);
    auto& m = model(n);
    std::vector<double> calls;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        auto d = trace::read_diff_batches(m, {}, false);
        calls.push_back(std::chrono::duration<double>(clock_type::now() - t0).count());
        benchmark::DoNotOptimize(d.nodes.data());
    }
    std::nth_element(calls.begin(), calls.begin() + calls.size() / 2, calls.end());
    times()[n] = calls[calls.size() / 2];
    if (n == large_n && times().count(small_n)) {
        const double scale = times()[large_n] / times()[small_n];
        state.counters["x_small"] = scale;
        if (!bench::smoke() && scale > 12)
            state.SkipWithError("the large model takes more than 12 times the small one");
    }
}

void BM_HashPoints(benchmark::State& state)
{
    auto& m = model(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> grid;
        for (const auto& [id, e] : m._edges)
            for (std::size_t k = 0; k < e.points.size(); ++k) {
                const auto& q = e.points[k].ipos;
                const std::uint64_t key = (static_cast<std::uint64_t>(q[0] >> 16) << 42) ^
                                          (static_cast<std::uint64_t>(q[1] >> 16) << 21) ^
                                          static_cast<std::uint64_t>(q[2] >> 16);
                grid[key].push_back(std::uint64_t{id} << 32 | k);
            }
        benchmark::DoNotOptimize(grid.size());
    }
}

BENCHMARK(BM_Reset)
    ->Name("reset/vorn")
    ->Arg(small_n)
    ->Arg(large_n)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(9, 1));
BENCHMARK(BM_HashPoints)
    ->Name("reset/baseline")
    ->Arg(small_n)
    ->Arg(large_n)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::sized(9, 1));

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.1);
}
