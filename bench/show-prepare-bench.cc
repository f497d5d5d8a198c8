// vorn-show: the display preparation of 10^6 nodes in 1,000 chains (mode "reconstruction")
// against one walk of the node map that appends a vertex per node and per link end, the least
// any preparation must do. The second and later preparations must allocate no adjacency entry.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "show/display.hh"

namespace {

using vorn::show::NodeMap;

// Builds the map on the first call and hands both benchmarks the same one, so they measure
// identical input and its construction stays outside their timed loops.
const NodeMap& sample_nodes()
{
    static const NodeMap nodes = [] {
        NodeMap m;
        const std::uint64_t chains = vorn::bench::sized(1000, 10);
        const std::uint64_t length = vorn::bench::sized(1000, 20);
        m.reserve(chains * length);
        for (std::uint64_t c = 0; c < chains; c++) {
            for (std::uint64_t i = 0; i < length; i++) {
                // Ids run without gaps from 1: with a length of 1000, chain 2 starts at 2 * 1000 +
                // 0 + 1 = 2001.
                std::uint64_t id = c * length + i + 1;
                auto& n = m[id];
                n.id = id;
                n.state = vorn::show::DiffState::Eq;
                n.attr.ipos = {std::int32_t(i) * 1024, std::int32_t(c) * 1024, 0};
                // The first node of a chain is its root. A later one is linked to id - 1, which
                // the previous step inserted, so m.at() finds it; without the root case, chain 2
                // would be joined to the end of chain 1.
                if (i == 0)
                    n.root = true;
                else
                    vorn::show::insert_link(m, n, m.at(id - 1), vorn::show::DiffState::Eq);
            }
        }
        return m;
    }();
    return nodes;
}

void prepare_vorn(benchmark::State& state)
{
    const NodeMap& nodes = sample_nodes();
    vorn::show::DisplayData data;
    vorn::show::ColorTable colors;
    vorn::show::prepare_display(nodes, "reconstruction", nullptr, data, colors); // warm the pool
    // Taken after the untimed preparation, so that the comparison behind the loop counts just what
    // the timed passes allocate.
    const std::uint64_t allocs = vorn::show::adjacency_allocations();
    for (auto _ : state) {
        data.clear();
        vorn::show::prepare_display(nodes, "reconstruction", nullptr, data, colors);
        benchmark::DoNotOptimize(data.points.data());
    }
    if (vorn::show::adjacency_allocations() != allocs)
        state.SkipWithError("a later preparation allocated adjacency entries");
    // A wrong chain count here means that the timed work was not the intended one, so the result
    // is discarded instead of being reported.
    if (data.vfirst.size() != vorn::bench::sized<std::size_t>(1000, 10))
        state.SkipWithError("not one path per chain");
}

void prepare_baseline(benchmark::State& state)
{
    const NodeMap& nodes = sample_nodes();
    // Lives outside the loop: clear() keeps the capacity, so passes after the first append without
    // growing the vector.
    std::vector<vorn::show::GraphVertex> points;
    for (auto _ : state) {
        points.clear();
        for (auto& [id, n] : nodes) {
            points.push_back({n.attr.ipos, 0});
            n.links.for_each([&](const vorn::show::LinkData&) {
                points.push_back({n.attr.ipos, 1});
            });
        }
        benchmark::DoNotOptimize(points.data());
    }
}

} // namespace

BENCHMARK(prepare_vorn)->Name("prepare/vorn")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(prepare_baseline)->Name("prepare/baseline")->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.25);
}
