// vorn-show's repository playback on a history of 10^6 nodes: one step forward (seek_to with its
// settle pass) against replaying the same commit into a second model plus one walk over the node
// map; and, for reference, backward jumps over k commits (each replays the history from its
// first commit into a new model and rebuilds the map).
#include "bench-run.hh"
#include "gather/model.hh"
#include "ratio-report.hh"
#include "show/playback.hh"
#include "vorn/archive.hh"
#include "vorn/delta.hh"
#include "vorn/utility.hh"

#include <filesystem>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vorn::delta;
using vorn::node_attr;
using vorn::show::NodeMap;
using vorn::show::playback_helper;
using T = vorn::delta_type;

// The history: `big` chains of `chain` nodes, then `small` commits that each grow a chain by a
// few nodes or name a node, as a day of tracing would.
const std::uint32_t big = vorn::bench::sized(100u, 4u);
const std::uint32_t chain = vorn::bench::sized(10000u, 500u);
const std::uint32_t small = vorn::bench::sized(300u, 30u);

node_attr at(std::mt19937& rng)
{
    return node_attr{{static_cast<std::int32_t>(rng() % 10'000'000),
                      static_cast<std::int32_t>(rng() % 10'000'000),
                      static_cast<std::int32_t>(rng() % 1'000'000)},
                     vorn::misc_attr{static_cast<std::uint32_t>(1 + 32 * (rng() % 64))}};
}

template <T D>
std::string encode(const delta<D>& d)
{
    std::stringbuf sb;
    if (!vorn::delta_traits<void, D>::save(d, sb))
        throw std::runtime_error("delta not saved");
    return sb.str();
}

// Writes the archive once (before any clock runs) and gives its path.
const fs::path& history()
{
    static const fs::path file = [] {
        fs::path f =
            fs::temp_directory_path() / ("vorn-playback-bench-" + std::to_string(::getpid()));
        vorn::archive a(f.c_str(), false);
        a.begin_buffered(2);
        std::mt19937 rng(7);
        vorn::node_id nid = 1;
        std::uint32_t id = 0;
        auto put = [&](T type, const std::string& body, std::uint32_t new_nodes) {
            char name[32];
            auto w = a.get_writer(vorn::to_string_lex(name, id));
            std::stringbuf head;
            vorn::commit_info{id, "bench", 1'700'000'000'000ull + id, nid, type}.save(head);
            std::string bytes = head.str() + body;
            w.write(bytes.data(), bytes.size());
            if (!w.flush())
                throw std::runtime_error("archive write failed");
            id++;
            nid += new_nodes;
        };
        for (std::uint32_t i = 0; i < big; i++) {
            delta<T::add_edge_> d;
            for (std::uint32_t j = 0; j < chain; j++)
                d.nodes.push_back(at(rng));
            put(T::add_edge_, encode(d), chain);
        }
        // Chain ends are free to grow from: node c * chain for every chain c.
        for (std::uint32_t i = 0; i < small; i++) {
            const vorn::node_id end = (1 + i % big) * chain;
            if (i % 3 == 0) {
                delta<T::add_prop_> d{{end - 5, 0}, {}, "n" + std::to_string(i) + "=x"};
                put(T::add_prop_, encode(d), 0);
            } else {
                // Grows the end of a chain by a few nodes.
                delta<T::add_edge_> d{{nid - 1 > end && i % 3 == 2 ? nid - 1 : end, 0}, {}, {}};
                d.nodes.push_back({});
                for (int j = 0; j < 4; j++)
                    d.nodes.push_back(at(rng));
                put(T::add_edge_, encode(d), 4);
            }
        }
        if (!a.end_buffered())
            throw std::runtime_error("archive sync failed");
        return f;
    }();
    return file;
}

// The playback helper loaded, and its map at the first small commit.
struct stepping {
    playback_helper pb;
    NodeMap nodes;
    void rewind()
    {
        pb.seek_to(0, nodes);
        if (!pb.seek_to(big, nodes))
            throw std::runtime_error("no jump");
    }
};

void step_vorn(benchmark::State& state)
{
    stepping s;
    s.pb.load_commits(history());
    s.rewind();
    for (auto _ : state) {
        if (s.pb._nodes_ver == big + small) {
            state.PauseTiming();
            s.rewind();
            state.ResumeTiming();
        }
        if (!s.pb.seek_to(s.pb._nodes_ver + 1, s.nodes))
            state.SkipWithError("no step");
    }
    if (s.nodes.size() < std::size_t(big) * chain)
        state.SkipWithError("nodes missing");
}

// The same commits replayed into a second model, and one walk over the same node map.
void step_baseline(benchmark::State& state)
{
    stepping s;
    s.pb.load_commits(history());
    s.rewind();
    vorn::archive a(history().c_str(), true);
    std::unique_ptr<vorn::gather_model> m;
    std::uint32_t next = 0;
    auto replay = [&](std::uint32_t i) {
        char name[32];
        auto sb = a.reader_streambuf(vorn::to_string_lex(name, i));
        vorn::commit_info info;
        if (!sb || !info.load(*sb))
            throw std::runtime_error("no commit");
        m->load_commit(info, *sb);
        m->apply_modifications();
    };
    auto reset = [&] {
        m = std::make_unique<vorn::gather_model>();
        for (next = 0; next < big; next++)
            replay(next);
    };
    reset();
    std::size_t eq = 0;
    for (auto _ : state) {
        if (next == big + small) {
            state.PauseTiming();
            reset();
            state.ResumeTiming();
        }
        replay(next++);
        for (auto& [id, n] : s.nodes)
            eq += n.state == vorn::show::DiffState::Eq;
    }
    benchmark::DoNotOptimize(eq);
}

// Back by k commits from the end of the history.
void back_vorn(benchmark::State& state)
{
    const auto k = static_cast<std::uint64_t>(state.range(0));
    stepping s;
    s.pb.load_commits(history());
    const std::uint64_t n = s.pb._infos.size();
    for (auto _ : state) {
        state.PauseTiming();
        s.pb.seek_to(n, s.nodes);
        state.ResumeTiming();
        if (!s.pb.seek_to(n - k, s.nodes))
            state.SkipWithError("no jump");
    }
}

} // namespace

BENCHMARK(step_vorn)->Name("step/vorn")->Unit(benchmark::kMicrosecond);
BENCHMARK(step_baseline)->Name("step/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(back_vorn)
    ->Name("back-k-commits")
    ->Arg(1)
    ->Arg(vorn::bench::sized(30, 3))
    ->Arg(vorn::bench::sized(200, 20))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vorn::bench::sized(3, 1));

int main(int argc, char** argv)
{
    history(); // written before the clock runs
    int rc = vorn::bench::run_with_ratios(argc, argv, 0.5);
    std::error_code ec;
    fs::remove_all(history(), ec);
    fs::remove(history().string() + "-lock", ec);
    return rc;
}
