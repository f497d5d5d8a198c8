// The rubber-band selection's walk over a model of about 10^6 nodes that all lie inside the
// rectangle (a comb: a spine of 1,000 nodes with a branch of 1,001 nodes at each inner node),
// from one picked end, against a plain breadth-first search over the same edge and vertex
// tables that takes every node with a visited set (goal: 0.5x or more).
#include "bench-run.hh"
#include "proofread/work/select-walk.hh"
#include "ratio-report.hh"
#include "vorn-test/edge-model-check.hh"

#include <benchmark/benchmark.h>
#include <deque>
#include <unordered_set>
#include <vector>

namespace {

using namespace vorn;
using vorn::bench::sized;

const std::uint32_t spine = sized(1000u, 20u);
const std::uint32_t branch = sized(1001u, 20u);

node_attr point(std::uint32_t x, std::uint32_t y)
{
    return node_attr{{static_cast<std::int32_t>(x * 512), static_cast<std::int32_t>(y * 512), 0},
                     0};
}

struct fixture {
    edge_model m;
    proofread::SelectionView view;
    std::size_t nodes{};

    fixture()
    {
        std::vector<mem_file> files;
        delta<delta_type::add_edge_> s;
        for (std::uint32_t i = 0; i < spine; ++i)
            s.nodes.push_back(point(i, 0));
        files.push_back(vorn::test::commit_file(s, 1, 1));
        node_id nid0 = spine + 1;
        for (std::uint32_t k = 2; k < spine; ++k) {
            delta<delta_type::add_edge_> b{{k, 0}, {}, {point(k - 1, 0)}};
            for (std::uint32_t t = 1; t <= branch; ++t)
                b.nodes.push_back(point(k - 1, t));
            files.push_back(vorn::test::commit_file(b, nid0, k));
            nid0 += branch;
        }
        if (!vorn::test::replay(m, files))
            std::abort();
        nodes = m._nodes.size();
        // Everything within 0.6 of the centre.
        const float s1 = 1.0f / 1000;
        view.matrix = {s1, 0, 0, 0, 0, s1, 0, 0, 0, 0, s1, 0, 0, 0, 0, 1};
    }
};

fixture& fx()
{
    static fixture f;
    return f;
}

void BM_walk(benchmark::State& state)
{
    auto& f = fx();
    for (auto _ : state) {
        auto r = proofread::select_largest_run(f.m, f.view, {1});
        if (r.size() != f.nodes)
            state.SkipWithError("the walk missed nodes");
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["nodes"] = static_cast<double>(f.nodes);
}

// Node by node from vertex 1 over the same tables: a queue of (edge, index) places, a visited
// set of node ids, every node taken with its point.
void BM_bfs(benchmark::State& state)
{
    auto& f = fx();
    const edge_model& m = f.m;
    struct place {
        edge_model::edge_id edge;
        std::uint32_t index;
    };
    for (auto _ : state) {
        std::vector<proofread::SelectedNode> out;
        std::unordered_set<node_id> visited;
        std::deque<place> todo;
        const auto& v1 = m._vertices.at(1);
        for (const auto& r : v1.edges)
            todo.push_back({r.edge, r.dir == 0 ? 0u : ~0u});
        while (!todo.empty()) {
            const place p = todo.front();
            todo.pop_front();
            const auto& e = m._edges.at(p.edge);
            const auto n = static_cast<std::uint32_t>(e.nodes.size());
            const std::uint32_t i = p.index == ~0u ? n - 1 : p.index;
            if (!visited.insert(e.nodes[i]).second)
                continue;
            out.push_back({e.nodes[i], e.points[i]});
            if (i > 0 && i < n - 1) {
                todo.push_back({p.edge, i - 1});
                todo.push_back({p.edge, i + 1});
            } else {
                // A vertex: the neighbours on each of its edges.
                for (const auto& r : m._vertices.at(e.nodes[i]).edges) {
                    const auto& o = m._edges.at(r.edge);
                    const auto on = static_cast<std::uint32_t>(o.nodes.size());
                    const std::uint32_t j = r.dir == 0 ? 1 : on - 2;
                    if (j == 0 || j == on - 1)
                        todo.push_back({r.edge, r.dir == 0 ? ~0u : 0u});
                    else
                        todo.push_back({r.edge, j});
                }
            }
        }
        if (out.size() != f.nodes)
            state.SkipWithError("the search missed nodes");
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

BENCHMARK(BM_walk)->Name("select_walk/vorn")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bfs)->Name("select_walk/baseline")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
