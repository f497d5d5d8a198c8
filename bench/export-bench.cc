// vorn-export: the replay of a repository's commits into the edge model, and the single SWC file
// written from it against a plain fwrite of the same bytes (the goal: at least half its speed).
// The commits are made in memory (no server): VORN_EXPORT_BENCH_COMMITS sets their number
// (default 100,000; the full-size case is 1,000,000), each a chain of 10 new nodes.
#include "export/traversal.hh"
#include "export/writers.hh"
#include "ratio-report.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"
#include "vorn/mem-file.hh"
#include "vorn/streambuf.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using T = vorn::delta_type;

std::uint32_t commit_count()
{
    const char* v = std::getenv("VORN_EXPORT_BENCH_COMMITS");
    return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 100000;
}

fs::path temp(const char* what)
{
    return fs::temp_directory_path() /
           ("vorn-export-bench-" + std::to_string(::getpid()) + "-" + what);
}

// The commit stream as the server would send it.
vorn::mem_file make_stream(std::uint32_t n)
{
    std::stringbuf sb;
    std::mt19937 rng(7);
    vorn::node_id nid = 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        vorn::commit_info ci{i, "bench", 1'700'000'000'000ull + i, nid, T::add_edge_};
        ci.save(sb);
        vorn::delta<T::add_edge_> d;
        std::int32_t x = static_cast<std::int32_t>(rng() % 10'000'000);
        for (int k = 0; k < 10; ++k)
            d.nodes.push_back(vorn::node_attr{{x + k * 1024, static_cast<std::int32_t>(i), 0},
                                              vorn::misc_attr{3 + 32 * 10}});
        vorn::delta_traits<void, T::add_edge_>::save(d, sb);
        nid += 10;
    }
    std::string s = sb.str();
    vorn::mutable_mem_file f;
    for (std::size_t off = 0; off < s.size();) {
        auto room = f.map_tail();
        std::size_t k = std::min(room.size(), s.size() - off);
        std::memcpy(room.data(), s.data() + off, k);
        f.commit(k);
        off += k;
    }
    return vorn::mem_file(std::move(f));
}

struct fixture {
    vorn::edge_model model;
    double replay_s = 0;
    std::string bytes; // the SWC file, for the baseline
};

fixture& replayed()
{
    static fixture* fx = [] {
        auto* f = new fixture;
        std::uint32_t n = commit_count();
        auto stream = make_stream(n);
        auto t0 = std::chrono::steady_clock::now();
        auto sb = vorn::make_streambuf(std::move(stream));
        {
            vorn::edge_model::loader l(f->model);
            for (std::uint32_t i = 0; i < n; ++i) {
                vorn::commit_info ci;
                ci.load(*sb);
                vorn::delta<T::add_edge_> d;
                vorn::delta_traits<void, T::add_edge_>::load(d, *sb);
                f->model.load<T::add_edge_>(ci.nid0, std::move(d));
            }
        }
        {
            vorn::edge_model::updater u(f->model);
            u.apply();
        }
        f->replay_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("replay of %u commits (%zu nodes): %.2f s\n", n, f->model._nodes.size(),
                    f->replay_s);
        return f;
    }();
    return *fx;
}

void write_vorn(benchmark::State& state)
{
    auto& fx = replayed();
    auto path = temp("out.swc");
    for (auto _ : state)
        vorn::exporter::write_swc(fx.model, {path.string(), false, "# bench\n"});
    fx.bytes.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    char buf[1 << 16];
    for (std::size_t k; (k = std::fread(buf, 1, sizeof buf, f)) > 0;)
        fx.bytes.append(buf, k);
    std::fclose(f);
    fs::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.bytes.size()));
}

void write_baseline(benchmark::State& state)
{
    auto& fx = replayed();
    auto path = temp("base.swc");
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(fx.bytes.data(), 1, fx.bytes.size(), f);
        std::fflush(f);
        ::fsync(fileno(f));
        std::fclose(f);
    }
    fs::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.bytes.size()));
}

} // namespace

BENCHMARK(write_vorn)->Name("write/vorn")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(write_baseline)->Name("write/baseline")->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
