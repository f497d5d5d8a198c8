// The editing session's commit catch-up of many small commits: a Refresh of a session whose
// model and history are empty, from its slot to its final publication (GET.COMMITS from the
// server on loopback, the commits loaded in batches by jobs of the thread pool, the
// publications on the GUI thread), against the baseline of the same commits, taken from the
// same GET.COMMITS reply, replayed one commit file at a time with
// edge_model::loader::load_file in one job of the application's thread pool and published once
// on the main thread, measured in the same run, in turn with the catch-up (and, for reference,
// all on the main thread). Each side reports the median of 11 runs. Goal: ratio (baseline time
// / our time) >= 0.5 for 10^4 and 10^5 commits.
#include "gather-util.hh"
#include "ratio-report.hh"
#include "session-stub.hh"
#include "vorn/commit-info.hh"
#include "vorn/save-to-mem-file.hh"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using Session = vorn::bench::StubSession;
namespace fs = std::filesystem;

const std::uint32_t small_count = vorn::bench::sized(10'000u, 50u);
const std::uint32_t large_count = vorn::bench::sized(100'000u, 300u);

std::string project_of(std::uint32_t commits)
{
    return std::string("c").append(std::to_string(commits));
}

// The server with one project per size, each a run of small add_edge_ commits of two nodes
// side by side, stored before the server starts; the session's environment.
struct world {
    vorn::test::temp_dir cache;
    server_world w;

    world()
        : w(1, {project_of(small_count), project_of(large_count)}, [](const fs::path& dir) {
              for (const std::uint32_t n : {small_count, large_count}) {
                  std::ofstream(dir / "DATA" / (project_of(n) + ".catalog"))
                      << "[overview]\nlocation=ov.nrrd\nsize=64 64 16\n"
                         "direction=4 0 0 0 4 0 0 0 4\n";
                  vorn::gather_model m((dir / "REPO" / (project_of(n) + ".repo")).string());
                  m.get_archive()->begin_buffered(2);
                  for (std::uint32_t i = 0; i < n; ++i)
                      store_edge(m, chain(10.0 * (i % 1000), 10.0 * (i / 1000)));
                  if (!m.get_archive()->end_buffered())
                      std::abort();
              }
          })
    {
        vorn::bench::offscreen_session_environment(cache.path(), w.dir / "certificate");
        // Both projects loaded before anything is measured: the server refuses a SELECT while
        // it loads the project, and the session's start-up would end there.
        for (const std::uint32_t n : {small_count, large_count})
            w.connect(0, project_of(n))->close();
    }
};

world& the_world()
{
    static world w;
    return w;
}

// The GET.COMMITS reply for an empty history, cut into one commit file per commit.
std::vector<vorn::mem_file> commit_files(std::uint32_t commits)
{
    auto& w = the_world().w;
    vorn::client_end ce = w.connect(0, project_of(commits));
    auto reply =
        w.await(w.api.get_commits(ce, vorn::save_to_mem_file(vorn::commit_history{}), commits));
    ce->close();
    if (!reply)
        std::abort();
    const std::string bytes = vorn::test::read_all(reply.get().file);
    std::stringbuf sb(bytes);
    std::vector<vorn::mem_file> files;
    for (std::uint32_t i = 0; i < commits; ++i) {
        const auto from = static_cast<std::size_t>(sb.pubseekoff(0, std::ios::cur, std::ios::in));
        vorn::commit_info ci;
        vorn::delta<vorn::delta_type::add_edge_> d;
        if (!ci.load(sb) || ci.type != vorn::delta_type::add_edge_ ||
            !vorn::delta_traits<void, vorn::delta_type::add_edge_>::load(d, sb))
            std::abort();
        const auto to = static_cast<std::size_t>(sb.pubseekoff(0, std::ios::cur, std::ios::in));
        files.push_back(make_mem_file(std::string_view(bytes).substr(from, to - from)));
    }
    return files;
}

// Each side's time is the median of its runs, so that a run slowed by the machine's other work
// does not decide the ratio.
const int runs = vorn::bench::sized(11, 1);

// One replay of the commit files into a new model and its publication: the loading in one job
// of pool (null: on the calling thread), the publication on the calling thread.
double replay_once(const std::vector<vorn::mem_file>& files, boost::asio::thread_pool* pool,
                   benchmark::State& state)
{
    vorn::edge_model m;
    const auto t0 = clock_type::now();
    const auto load = [&] {
        vorn::edge_model::loader l(m);
        bool ok = true;
        for (const auto& f : files)
            ok = ok && l.load_file(f);
        return ok;
    };
    bool ok;
    if (pool) {
        std::promise<bool> done;
        boost::asio::post(*pool, [&] { done.set_value(load()); });
        ok = done.get_future().get();
    } else
        ok = load();
    {
        vorn::edge_model::updater u(m);
        ok = ok && u.apply();
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    if (!ok || m._edges.size() != files.size())
        state.SkipWithError("the commits did not replay");
    return seconds;
}

// One catch-up: a new session logs in and starts up; once the model is free and the attempt to
// load the catalog's cube has ended (it fails: the server holds no volume), its Refresh is timed
// until the model is free again. The moments are the rule updates that enable the Refresh
// action and turn the progress bar off, so the GUI thread sleeps in its event loop meanwhile,
// as in the editor, and no other work of the session runs beside the catch-up.
double catch_up_once(std::uint32_t commits, benchmark::State& state)
{
    auto& w = the_world().w;
    auto window = std::make_unique<QObject>();
    auto s = vorn::bench::loopback_session(*window, user_name(0), "bench-pw", w.server->port,
                                           project_of(commits));
    // The start-up takes the history as complete, so it loads nothing; the Refresh then catches
    // up from an empty history and model.
    s->_hist._base = commits;
    int phase = 0;
    clock_type::time_point t0;
    double seconds = 0;
    const auto end = [p = s.get()] {
        Session::post_io([p] { p->close_connection(); });
        vorn::Application::request_quit();
    };
    const auto check = [&] {
        if (s->_conn_stage != 2 || s->_prelock_model.load() != 0)
            return;
        if (phase == 0 && !s->_global_loading && !s->_closeup_loading) {
            phase = 1;
            s->post_ui([&] {
                s->_hist = {};
                t0 = clock_type::now();
                s->start_refresh();
            });
        } else if (phase == 1) {
            seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
            phase = 2;
            end();
        }
    };
    auto& a = s->adapter();
    a.ui().view_refresh_a.on_change = [&](bool on) {
        if (on)
            check();
    };
    a.progress_bar()->on_change = [&](bool on) {
        if (!on && phase == 0)
            check();
    };
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, end);
    deadline.start(std::chrono::seconds(300));
    s->post_ui([&] { s->start(); });
    vorn::Application::_instance->exec();
    // The session's calls still queued for the GUI thread are dropped, their window gone, while
    // the session lives: the application outlives this run.
    window.reset();
    QCoreApplication::sendPostedEvents();
    if (phase != 2 || s->_hist._base != commits || s->_model._edges.size() != commits)
        state.SkipWithError("the catch-up did not load every commit");
    return seconds;
}

// The medians of one size's runs: the catch-up, the baseline and its one-thread variant.
struct medians {
    double ours{}, baseline{}, one_thread{};
};
std::map<std::uint32_t, medians> measured;

// The sides run in turn, ours, the baseline, its one-thread variant, and again, so that the
// machine's other work and the state of the heap drift alike for all three. The baseline does
// the catch-up's work on the same threads: its loading in one job of the application's pool,
// whose threads the catch-up's jobs run on too, its publication on the main thread, which is
// the GUI thread. So both sides allocate the model in whichever pool thread's heap arena the
// job lands on; on the main thread alone (for reference) the baseline reuses the memory its
// previous run freed, warm in that thread's arena, which no pool job can count on. Sharing the
// pool, the baseline also meets the heap that the catch-up's jobs left behind: a change to how
// the catch-up cuts its jobs can move the baseline's time too, so such a change is judged by
// the catch-up's own time. One application serves every run, so that its pool threads have run
// before, as in an editor that has been open for a while.
void BM_CatchUp(benchmark::State& state)
{
    const auto commits = static_cast<std::uint32_t>(state.range(0));
    // The world first: it sets the environment the application starts in.
    the_world();
    const std::vector<vorn::mem_file> files = commit_files(commits);
    vorn::Application::guard app;
    for (auto _ : state) {
        std::vector<double> ours, baseline, one_thread;
        for (int r = 0; r < runs; ++r) {
            ours.push_back(catch_up_once(commits, state));
            baseline.push_back(replay_once(files, &vorn::Application::thread_pool(), state));
            one_thread.push_back(replay_once(files, nullptr, state));
        }
        measured[commits] = {vorn::bench::median(std::move(ours)),
                             vorn::bench::median(std::move(baseline)),
                             vorn::bench::median(std::move(one_thread))};
        state.SetIterationTime(measured[commits].ours);
    }
}

// Reports the baseline's medians measured alongside the catch-up of the same size.
void BM_Baseline(benchmark::State& state, double medians::*side)
{
    const auto commits = static_cast<std::uint32_t>(state.range(0));
    const auto it = measured.find(commits);
    for (auto _ : state) {
        if (it == measured.end()) {
            state.SkipWithError("the baseline runs with catch_up/vorn of the same size");
            break;
        }
        state.SetIterationTime(it->second.*side);
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(small_count)
        ->Arg(large_count)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CatchUp)->Name("catch_up/vorn")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Baseline, pool, &medians::baseline)->Name("catch_up/baseline")->Apply(sizes);
BENCHMARK_CAPTURE(BM_Baseline, one_thread, &medians::one_thread)
    ->Name("catch_up/baseline-one-thread")
    ->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
