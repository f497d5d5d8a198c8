// The client edge model: replay throughput of add_edge_ commit files (10 to 100 nodes each) into
// models of 10^4 and 10^6 nodes against decoding the same files alone (goal: 0.3 or more); the
// time to publish 1, 100 and 10^4 pending commits on a 10^6-node model; and dump_state and
// init of a 10^7-node model against encoding and decoding the same snapshot alone.
// VORN_BENCH_BIG_NODES sets the size of the largest model (default 10^7).
#include "bench-run.hh"
#include "ratio-report.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn/commit-info.hh"
#include "vorn/edge-model.hh"
#include "vorn/model-state.hh"
#include "vorn/streambuf.hh"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>

namespace {

using namespace vorn;
using vorn::bench::sized;
using DT = delta_type;

mem_file to_mem_file(const std::string& bytes)
{
    return vorn::test::make_mem_file(bytes, bytes.size() < 4000);
}

node_attr point(std::mt19937& rng)
{
    std::uniform_int_distribution<int> c(-1 << 20, 1 << 20);
    return node_attr{{c(rng), c(rng), c(rng)}, 3u};
}

// A snapshot of chains of 100 nodes, `nodes` nodes in all.
model_state snapshot(std::size_t nodes)
{
    std::mt19937 rng(7);
    model_state st;
    st.commit_num = 1;
    node_id id = 1;
    for (std::size_t done = 0; done < nodes; done += 100) {
        model_state::edge e;
        for (int i = 0; i < 100; ++i) {
            e.nodes.push_back(id++);
            e.points.push_back(point(rng));
        }
        st.edges.push_back(std::move(e));
    }
    for (node_id n = 1; n < id; n += 1000)
        st.props.push_back({n, "root=neuron " + std::to_string(n)});
    return st;
}

struct model_fixture {
    edge_model model;
    node_id next_id;
    std::size_t size;

    explicit model_fixture(std::size_t nodes) : size(nodes)
    {
        auto st = snapshot(nodes);
        next_id = static_cast<node_id>(nodes + 1);
        std::stringbuf sb;
        st.save(sb);
        std::stringbuf in(sb.str());
        {
            edge_model::loader l(model);
            l.init(in);
        }
        edge_model::updater u(model);
        u.apply();
    }
};

model_fixture& fixture(std::size_t nodes)
{
    static std::map<std::size_t, std::unique_ptr<model_fixture>> cache;
    auto& f = cache[nodes];
    if (!f)
        f = std::make_unique<model_fixture>(nodes);
    return *f;
}

enum class attach { tip, inner, mixed };

// count add_edge_ commit files, 10 to 100 nodes each, hanging off existing nodes of the model:
// the first node of a snapshot chain (a tip vertex: the chain is extended) or any other node (an
// inner node: its edge is split). With advance set, the ids they take are reserved in the
// fixture (for batches that are applied).
std::vector<mem_file> commits(model_fixture& f, int count, std::uint32_t seed, attach where,
                              bool advance = false)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<node_id> chain(0, static_cast<node_id>(f.size / 100 - 1));
    std::uniform_int_distribution<node_id> offset(2, 99);
    std::uniform_int_distribution<int> len(10, 100);
    std::vector<mem_file> out;
    node_id nid0 = f.next_id;
    for (int i = 0; i < count; ++i) {
        delta<DT::add_edge_> d;
        bool tip = where == attach::tip || (where == attach::mixed && i % 2 == 0);
        d.left = {chain(rng) * 100 + (tip ? 1 : offset(rng)), 0};
        int n = len(rng);
        for (int k = 0; k < n; ++k)
            d.nodes.push_back(point(rng));
        delta_traits<void, DT::add_edge_>::cannolize(d);
        std::stringbuf sb;
        commit_info{static_cast<std::uint32_t>(i + 2), "bench", 0, nid0, DT::add_edge_}.save(sb);
        delta_traits<void, DT::add_edge_>::save(d, sb);
        out.push_back(to_mem_file(sb.str()));
        nid0 += static_cast<node_id>(n - 1);
    }
    if (advance)
        f.next_id = nid0;
    return out;
}

constexpr int batch = 100;

void replay_vorn(benchmark::State& state)
{
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    auto files = commits(f, batch, 11, static_cast<attach>(state.range(1)));
    for (auto _ : state) {
        {
            edge_model::loader l(f.model);
            for (const auto& file : files)
                if (!l.load_file(file))
                    state.SkipWithError("replay failed");
        }
        state.PauseTiming();
        {
            edge_model::updater discard(f.model);
        }
        state.ResumeTiming();
    }
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(batch),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void replay_baseline(benchmark::State& state)
{
    auto& f = fixture(static_cast<std::size_t>(state.range(0)));
    auto files = commits(f, batch, 11, static_cast<attach>(state.range(1)));
    for (auto _ : state) {
        for (const auto& file : files) {
            auto sb = make_streambuf(mem_file(file));
            commit_info ci;
            delta<DT::add_edge_> d;
            bool ok = ci.load(*sb) && delta_traits<void, DT::add_edge_>::load(d, *sb);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(d.nodes.data());
        }
    }
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(batch),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

void apply_pending(benchmark::State& state)
{
    auto& f = fixture(sized<std::size_t>(1000000, 2000));
    const int n = static_cast<int>(state.range(0));
    std::uint32_t seed = 100;
    for (auto _ : state) {
        state.PauseTiming();
        auto files = commits(f, n, seed++, attach::mixed, true);
        {
            edge_model::loader l(f.model);
            for (const auto& file : files)
                l.load_file(file);
            l.merge();
        }
        state.ResumeTiming();
        {
            edge_model::updater u(f.model);
            if (!u.apply())
                state.SkipWithError("apply failed");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}

std::size_t big_nodes()
{
    const char* s = std::getenv("VORN_BENCH_BIG_NODES");
    return sized<std::size_t>(s ? std::strtoull(s, nullptr, 10) : 10000000, 10000);
}

struct big_fixture {
    model_state st = snapshot(big_nodes());
    std::string bytes;
    big_fixture()
    {
        std::stringbuf sb;
        st.save(sb);
        bytes = sb.str();
    }
};

big_fixture& big()
{
    static big_fixture b;
    return b;
}

edge_model& big_model()
{
    static std::unique_ptr<edge_model> m;
    if (!m) {
        m = std::make_unique<edge_model>();
        std::stringbuf in(big().bytes);
        {
            edge_model::loader l(*m);
            l.init(in);
        }
        edge_model::updater u(*m);
        u.apply();
    }
    return *m;
}

// One load of the snapshot into a new model, published.
std::unique_ptr<edge_model> init_once(const std::string& bytes)
{
    auto m = std::make_unique<edge_model>();
    std::stringbuf in(bytes);
    {
        edge_model::loader l(*m);
        if (l.init(in) == 0)
            return nullptr;
    }
    edge_model::updater u(*m);
    u.apply();
    return m;
}

// Both init cases first run once untimed, so that neither pays for the process's first touch
// of a few hundred megabytes of heap while the other reuses it.
void init_vorn(benchmark::State& state)
{
    auto& b = big();
    init_once(b.bytes);
    for (auto _ : state) {
        auto m = init_once(b.bytes);
        if (!m)
            state.SkipWithError("init failed");
        state.PauseTiming();
        m.reset();
        state.ResumeTiming();
    }
    state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(big_nodes()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void init_baseline(benchmark::State& state)
{
    auto& b = big();
    {
        std::stringbuf in(b.bytes);
        model_state st;
        st.load(in);
    }
    for (auto _ : state) {
        std::stringbuf in(b.bytes);
        model_state st;
        benchmark::DoNotOptimize(st.load(in));
    }
}

void dump_vorn(benchmark::State& state)
{
    auto& m = big_model();
    for (auto _ : state) {
        edge_model::reader r(m);
        auto f = edge_model::view(m).dump_state(1);
        benchmark::DoNotOptimize(f.size());
    }
}

void dump_baseline(benchmark::State& state)
{
    auto& b = big();
    for (auto _ : state) {
        std::stringbuf out;
        b.st.save(out);
        benchmark::DoNotOptimize(out.str().size());
    }
}

// Arguments: model size, then 0 extending tips, 1 branching off inner nodes (splits).
const std::vector<std::int64_t> model_sizes{sized(10000, 1000), sized(1000000, 2000)};
BENCHMARK(replay_vorn)->Name("replay/vorn")->ArgsProduct({model_sizes, {0, 1}});
BENCHMARK(replay_baseline)->Name("replay/baseline")->ArgsProduct({model_sizes, {0, 1}});
BENCHMARK(apply_pending)
    ->Name("apply-1e6")
    ->Arg(1)
    ->Arg(100)
    ->Arg(sized(10000, 200))
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(init_vorn)->Name("init/vorn")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(init_baseline)
    ->Name("init/baseline-decode")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(dump_vorn)->Name("dump/vorn")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(dump_baseline)
    ->Name("dump/baseline-encode")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.3);
}
