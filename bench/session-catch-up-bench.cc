// The editing session's commit catch-up of many small commits: a Refresh of a session whose
// model and history are empty, from its slot to its final publication (GET.COMMITS from the
// server on loopback, the commits loaded in batches by jobs of the thread pool, the
// publications on the GUI thread), against the baseline of the same commits, taken from the
// same GET.COMMITS reply, replayed one commit file at a time with
// edge_model::loader::load_file on one thread and published once, measured in the same run.
// Goal: ratio (baseline time / our time) >= 0.5 for 10^4 and 10^5 commits.
#include "gather-util.hh"
#include "ratio-report.hh"
#include "session-stub.hh"
#include "vorn/commit-info.hh"
#include "vorn/save-to-mem-file.hh"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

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

void BM_Baseline(benchmark::State& state)
{
    const auto commits = static_cast<std::uint32_t>(state.range(0));
    const std::vector<vorn::mem_file> files = commit_files(commits);
    for (auto _ : state) {
        vorn::edge_model m;
        const auto t0 = clock_type::now();
        bool ok = true;
        {
            vorn::edge_model::loader l(m);
            for (const auto& f : files)
                ok = ok && l.load_file(f);
        }
        {
            vorn::edge_model::updater u(m);
            ok = ok && u.apply();
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (!ok || m._edges.size() != commits)
            state.SkipWithError("the commits did not replay");
    }
}

void BM_CatchUp(benchmark::State& state)
{
    const auto commits = static_cast<std::uint32_t>(state.range(0));
    auto& w = the_world().w;
    for (auto _ : state) {
        vorn::Application::guard app;
        QObject window;
        auto s = vorn::bench::loopback_session(window, user_name(0), "bench-pw", w.server->port,
                                               project_of(commits));
        // The start-up takes the history as complete, so it loads nothing; the Refresh then
        // catches up from an empty history and model.
        s->_hist._base = commits;
        int phase = 0;
        clock_type::time_point t0;
        double seconds = 0;
        const auto deadline = clock_type::now() + std::chrono::seconds(300);
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const bool free = s->_conn_stage == 2 && s->_prelock_model.load() == 0;
            if (phase == 0 && free) {
                s->_hist = {};
                t0 = clock_type::now();
                s->start_refresh();
                phase = 1;
            } else if (phase == 1 && free) {
                seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
                phase = 2;
            }
            if (phase == 2 || clock_type::now() > deadline) {
                timer.stop();
                Session::post_io([p = s.get()] { p->close_connection(); });
                vorn::Application::request_quit();
            }
        });
        timer.start(0);
        s->post_ui([&] { s->start(); });
        vorn::Application::_instance->exec();
        state.SetIterationTime(seconds);
        if (phase != 2 || s->_hist._base != commits || s->_model._edges.size() != commits)
            state.SkipWithError("the catch-up did not load every commit");
    }
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(small_count)
        ->Arg(large_count)
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CatchUp)->Name("catch_up/vorn")->Apply(sizes);
BENCHMARK(BM_Baseline)->Name("catch_up/baseline")->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
