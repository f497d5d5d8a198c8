// vorn-proofread's model loading against a server on loopback, each part measured from the
// fiber's start to its result on the GUI thread, after the session's start-up road:
// - load_model of a repository of one commit of 10^7 nodes, from the model cache
//   (load_model_cache) and by GET.MODEL (load_model_get, the cache written as a start does),
//   each against the baseline of edge_model::loader::init of the same snapshot bytes from
//   memory;
// - load_commits of 10^5 small commits into an empty model (GET.COMMITS, the pool jobs and the
//   publications at the reply's marks), against the baseline of decoding the same reply and
//   replaying each commit with edge_model::load in a plain loop on one thread.
// Before any of them one load of each kind runs unmeasured (see warm_up). Each row runs five
// repetitions of three loads, the repetitions of all rows in random order, and the ratios compare
// the rows' medians: a load takes a tenth of a second or more, and on a shared machine a busy phase
// of a second or two would otherwise fall on whichever side ran in it.
// Goals: ratio (baseline time / our time) >= 0.9 from the cache, >= 0.6 by GET.MODEL and >= 0.5
// for the commits.
#include "client-env.hh"
#include "gather-util.hh"
#include "proofread-session.hh"
#include "ratio-report.hh"
#include "vorn-test/mem-file-util.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/commit-catch-up.hh"
#include "vorn/commit-info.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/save-to-mem-file.hh"
#include "vorn/streambuf.hh"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using vorn::proofread::Window;
using Priv = Window::PRIV;
namespace fs = std::filesystem;

const std::uint32_t big_nodes = vorn::bench::sized(10'000'000u, 20'000u);
const std::uint32_t commit_count = vorn::bench::sized(100'000u, 300u);
const char* const big = "big";
const char* const many = "many";

// The server with both projects stored before it starts, the client's environment, and the
// bytes the baselines read: the snapshot GET.MODEL hands out for "big" and the GET.COMMITS
// reply of "many" for an empty history.
struct world {
    vorn::test::temp_dir cache;
    server_world w;
    std::string snapshot;
    std::string commits;

    world()
        : w(1, {big, many}, [](const fs::path& dir) {
              vorn::bench::write_catalog(dir, big);
              vorn::bench::write_catalog(dir, many);
              {
                  vorn::gather_model m((dir / "REPO" / (std::string(big) + ".repo")).string());
                  store_edge(m, chain(0, 0, big_nodes));
              }
              vorn::gather_model m((dir / "REPO" / (std::string(many) + ".repo")).string());
              m.get_archive()->begin_buffered(2);
              for (std::uint32_t i = 0; i < commit_count; ++i)
                  store_edge(m, chain(10.0 * (i % 1000), 10.0 * (i / 1000)));
              if (!m.get_archive()->end_buffered())
                  std::abort();
          })
    {
        vorn::bench::offscreen_session_environment(cache.path(), w.dir / "certificate");
        snapshot = w.await_snapshot(0, big);
        if (snapshot.empty())
            std::abort();
        vorn::client_end ce = w.connect(0, many);
        auto r = w.await(
            w.api.get_commits(ce, vorn::save_to_mem_file(vorn::commit_history{}), commit_count));
        ce->close();
        if (!r)
            std::abort();
        commits = vorn::test::read_all(r.get().file);
    }

    fs::path cache_file() const { return vorn::model_cache_path("127.0.0.1", w.server->port, big); }
};

void warm_up(const world& w);

world& the_world()
{
    static world w;
    static const bool warmed = (warm_up(w), true);
    (void)warmed;
    return w;
}

// The node count of the model once its pending layer is published.
std::size_t published_nodes(vorn::edge_model& m)
{
    vorn::edge_model::updater u(m);
    return u.apply() ? m._nodes.size() : 0;
}

// load_model of "big" by a session without a window (the road ends at its hand-over, which
// nothing takes); the connection is there once the road has set _established, which the
// network thread reports.
double load_model_once()
{
    the_world(); // its environment comes before the application
    vorn::Application::guard app;
    auto p = std::make_shared<Priv>(nullptr);
    p->_args = the_world().w.address(0, big);
    std::atomic<bool> established{false};
    const double t = vorn::bench::run_session(
        p,
        [&] {
            p->post_io([q = p.get(), &established] {
                if (q->_established)
                    established = true;
            });
            return established.load();
        },
        [&] {
            return vorn::fiber(vorn::Application::io_context().get_executor(),
                               [q = p.get()](vorn::fiber_ctx& ctx) {
                                   return q->load_model(ctx, q->_conn) && q->_hist._base == 1;
                               });
        });
    return published_nodes(p->_model) == big_nodes ? t : -1;
}

void BM_ModelCache(benchmark::State& state)
{
    const fs::path file = the_world().cache_file();
    // The cache file holds the downloaded snapshot's bytes; a smoke run's is below the size a
    // start keeps, so it is written here.
    fs::create_directories(file.parent_path());
    vorn::test::write_file(file, the_world().snapshot);
    for (auto _ : state) {
        const double t = load_model_once();
        state.SetIterationTime(std::max(t, 0.0));
        if (t < 0 || !fs::exists(file))
            state.SkipWithError("the model did not load from the cache");
    }
}

void BM_ModelGet(benchmark::State& state)
{
    const fs::path file = the_world().cache_file();
    for (auto _ : state) {
        vorn::discard_state_cache(file);
        const double t = load_model_once();
        state.SetIterationTime(std::max(t, 0.0));
        if (t < 0 || fs::exists(file) != (the_world().snapshot.size() > vorn::cache_threshold))
            state.SkipWithError("the model did not load by GET.MODEL");
    }
}

void BM_InitBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        vorn::edge_model m;
        auto sb = vorn::make_streambuf(make_mem_file(the_world().snapshot));
        const auto t0 = clock_type::now();
        std::uint64_t n = 0;
        {
            vorn::edge_model::loader l(m);
            n = l.init(*sb);
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (n != 1 || published_nodes(m) != big_nodes)
            state.SkipWithError("the snapshot did not load");
    }
}

// For reference: the same init reading the cache file through the filebuf a start opens, on a
// new thread.
void BM_InitFileBaseline(benchmark::State& state)
{
    const fs::path file = the_world().cache_file();
    fs::create_directories(file.parent_path());
    vorn::test::write_file(file, the_world().snapshot);
    for (auto _ : state) {
        vorn::edge_model m;
        const auto t0 = clock_type::now();
        std::uint64_t n = 0;
        // On a thread of its own, as a start's pool job: its allocations come from a fresh
        // arena, not from the memory an earlier iteration freed on this thread.
        std::thread([&] {
            if (auto fb = vorn::open_state_cache(file)) {
                vorn::edge_model::loader l(m);
                n = l.init(*fb);
            }
        }).join();
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (n != 1 || published_nodes(m) != big_nodes)
            state.SkipWithError("the cache file did not load");
    }
}

// load_commits of "many" into the empty model of a hidden window's session: its start takes
// the history as complete, so it loads nothing; then the history is emptied and the commits
// are loaded with the publications at their marks.
void BM_Commits(benchmark::State& state)
{
    the_world(); // its environment comes before the application
    for (auto _ : state) {
        double t = -1;
        std::shared_ptr<Priv> p;
        {
            vorn::Application::guard app;
            QPointer<Window> win = new Window;
            win->set_args(the_world().w.address(0, many));
            p = win->_priv;
            p->_hist._base = commit_count;
            t = vorn::bench::run_session(
                p, [&] { return p->_mode_applied && p->_prelock_model == 0; },
                [&] {
                    p->_hist = {};
                    return vorn::fiber(vorn::Application::io_context().get_executor(),
                                       [q = p.get()](vorn::fiber_ctx& ctx) {
                                           return q->load_commits(ctx, q->_conn, q->_num_commits);
                                       });
                });
            delete win.data();
        }
        state.SetIterationTime(std::max(t, 0.0));
        if (t < 0 || p->_hist._base != commit_count || p->_model._edges.size() != commit_count)
            state.SkipWithError("the commits did not load");
    }
}

// Decodes the next commit of the reply and loads its edge into the pending layer of m, whose
// loader the caller holds.
bool replay_next(vorn::edge_model& m, std::streambuf& sb)
{
    vorn::commit_info ci;
    vorn::delta<vorn::delta_type::add_edge_> d;
    return ci.load(sb) && ci.type == vorn::delta_type::add_edge_ &&
           vorn::delta_traits<void, vorn::delta_type::add_edge_>::load(d, sb) &&
           m.load(ci.nid0, std::move(d));
}

// One load of the snapshot and one replay of the commits on a thread of their own, before any
// benchmark measures: the run's first large allocations (the kernel assembling huge pages, the
// allocator growing its arenas) then fall on neither side instead of on whichever benchmark
// happens to run first.
void warm_up(const world& w)
{
    std::thread([&w] {
        vorn::edge_model m;
        auto sb = vorn::make_streambuf(make_mem_file(w.snapshot));
        std::stringbuf commits(w.commits);
        vorn::edge_model::loader l(m);
        if (l.init(*sb) == 0)
            std::abort();
        vorn::edge_model replayed;
        vorn::edge_model::loader r(replayed);
        for (std::uint32_t i = 0; i < commit_count; ++i)
            if (!replay_next(replayed, commits))
                std::abort();
    }).join();
}

void BM_CommitsBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        vorn::edge_model m;
        std::stringbuf sb(the_world().commits);
        const auto t0 = clock_type::now();
        bool ok = true;
        {
            vorn::edge_model::loader l(m);
            for (std::uint32_t i = 0; ok && i < commit_count; ++i)
                ok = replay_next(m, sb);
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (!ok || published_nodes(m) != 2u * commit_count)
            state.SkipWithError("the commits did not replay");
    }
}

// For reference: the same loop on a new thread, as the client's pool jobs, with the pending
// layer published at the reply's marks, as the client's view updates: the core's share of a
// load, which the held baseline (no publication, and memory an earlier iteration freed on this
// thread) leaves out.
void BM_CommitsThreadBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        vorn::edge_model m;
        std::stringbuf sb(the_world().commits);
        const auto t0 = clock_type::now();
        bool ok = true;
        std::thread([&] {
            vorn::catch_up_marks marks(the_world().commits.size());
            for (std::uint32_t i = 0; ok && i < commit_count;) {
                {
                    vorn::edge_model::loader l(m);
                    do
                        ok = replay_next(m, sb);
                    while (ok && ++i < commit_count &&
                           !marks.passed(static_cast<std::uint64_t>(
                               sb.pubseekoff(0, std::ios::cur, std::ios::in))));
                }
                vorn::edge_model::updater u(m);
                ok = ok && u.apply();
            }
        }).join();
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (!ok || m._nodes.size() != 2u * commit_count)
            state.SkipWithError("the commits did not replay");
    }
}

void timed(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()
        ->Iterations(vorn::bench::sized(3, 1))
        ->Repetitions(vorn::bench::sized(5, 1))
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ModelCache)->Name("load_model_cache/vorn")->Apply(timed);
BENCHMARK(BM_InitBaseline)->Name("load_model_cache/baseline")->Apply(timed);
BENCHMARK(BM_InitFileBaseline)->Name("load_model_cache/baseline-file")->Apply(timed);
BENCHMARK(BM_ModelGet)->Name("load_model_get/vorn")->Apply(timed);
BENCHMARK(BM_InitBaseline)->Name("load_model_get/baseline")->Apply(timed);
BENCHMARK(BM_Commits)->Name("load_commits/vorn")->Apply(timed);
BENCHMARK(BM_CommitsBaseline)->Name("load_commits/baseline")->Apply(timed);
BENCHMARK(BM_CommitsThreadBaseline)->Name("load_commits/baseline-thread-publish")->Apply(timed);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args = vorn::bench::interleaved(argc, argv);
    return vorn::bench::run_with_ratios(static_cast<int>(args.size()), args.data(), 0.5,
                                        {{"load_model_cache", 0.9}, {"load_model_get", 0.6}});
}
