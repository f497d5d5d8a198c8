// The editing session's start-up load of a large repository: one commit of 10^7 nodes followed
// by 200 small ones, from `start` to the completion of the loading (login, catalog, state, the
// model, then the commits after it), cold (GET.MODEL from the server on loopback, the model
// cache written) and warm (the model from the cache), against the baseline of decoding the same
// cache file with vorn::model_state::load alone, measured in the same run.
// Goals: warm ratio (baseline time / our time) >= 0.2, and the warm load within 5 s (reported
// as within_5s); the cold ratio is informative.
#include "gather-util.hh"
#include "ratio-report.hh"
#include "session-stub.hh"
#include "vorn/model-cache-jobs.hh"
#include "vorn/model-cache.hh"
#include "vorn/model-state.hh"

#include <QCoreApplication>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {

using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using Session = vorn::bench::StubSession;
namespace fs = std::filesystem;

const std::uint32_t big_nodes = vorn::bench::sized(10'000'000u, 20'000u);
const std::uint32_t small_commits = 200;
const char* const project = "big";

// The server with the project stored before it starts: the large edge, then the small ones
// beside it; the session's environment.
struct world {
    vorn::test::temp_dir cache;
    server_world w;

    world()
        : w(1, {project}, [](const fs::path& dir) {
              std::ofstream(dir / "DATA" / (std::string(project) + ".catalog"))
                  << "[overview]\nlocation=ov.nrrd\nsize=64 64 16\n"
                     "direction=4 0 0 0 4 0 0 0 4\n";
              vorn::gather_model m((dir / "REPO" / (std::string(project) + ".repo")).string());
              m.get_archive()->begin_buffered(2);
              store_edge(m, chain(0, 0, big_nodes));
              for (std::uint32_t i = 0; i < small_commits; ++i)
                  store_edge(m, chain(10.0 * i, 100));
              if (!m.get_archive()->end_buffered())
                  std::abort();
          })
    {
        vorn::bench::offscreen_session_environment(cache.path(), w.dir / "certificate");
        // The project is loaded before anything is measured (the server refuses a SELECT while
        // it loads it).
        w.connect(0, project)->close();
    }

    fs::path cache_file() const
    {
        return vorn::model_cache_path("127.0.0.1", w.server->port, project);
    }
};

world& the_world()
{
    static world w;
    return w;
}

const std::size_t all_nodes = std::size_t{big_nodes} + 2 * small_commits;

// One start-up of a fresh session; its seconds from `start` until the model is loaded and the
// session free, or a negative value when it did not load every node. With `dump`, a model cache
// that the start did not write (a smoke run's snapshot is below the size the session keeps) is
// written from the loaded model afterwards, so that the warm start and the baseline have one.
double load_once(bool dump = false)
{
    auto& w = the_world().w;
    // The session outlives the application, whose end waits for the session's pool jobs (the
    // model cache dump that the start-up may begin).
    std::shared_ptr<Session> s;
    vorn::Application::guard app;
    QObject window;
    s = vorn::bench::loopback_session(window, user_name(0), "bench-pw", w.server->port, project);
    double seconds = -1;
    clock_type::time_point t0;
    const auto deadline = clock_type::now() + std::chrono::seconds(600);
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const bool loaded = s->_conn_stage == 2 && s->_prelock_model.load() == 0;
        if (loaded)
            seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (loaded || clock_type::now() > deadline) {
            timer.stop();
            Session::post_io([p = s.get()] { p->close_connection(); });
            vorn::Application::request_quit();
        }
    });
    timer.start(0);
    s->post_ui([&] {
        t0 = clock_type::now();
        s->start();
    });
    vorn::Application::_instance->exec();
    if (s->_model._nodes.size() != all_nodes || s->_hist._base != small_commits + 1)
        return -1;
    if (dump && !fs::exists(the_world().cache_file()) &&
        !vorn::dump_model_cache(
            s->_model, [&] { return s->_hist._base; }, the_world().cache_file()))
        return -1;
    return seconds;
}

void BM_Cold(benchmark::State& state)
{
    for (auto _ : state) {
        vorn::discard_state_cache(the_world().cache_file());
        const double t = load_once(vorn::bench::smoke());
        state.SetIterationTime(std::max(t, 0.0));
        if (t < 0)
            state.SkipWithError("the cold start did not load the model");
        else if (!fs::exists(the_world().cache_file()))
            state.SkipWithError("the cold start wrote no model cache");
    }
}

void BM_Warm(benchmark::State& state)
{
    if (!fs::exists(the_world().cache_file()) && load_once(true) < 0) {
        state.SkipWithError("no model cache to start from");
        return;
    }
    double longest = 0;
    for (auto _ : state) {
        const double t = load_once();
        state.SetIterationTime(std::max(t, 0.0));
        longest = std::max(longest, t);
        if (t < 0)
            state.SkipWithError("the warm start did not load the model");
    }
    state.counters["within_5s"] = longest <= 5 ? 1 : 0;
}

void BM_Baseline(benchmark::State& state)
{
    const fs::path file = the_world().cache_file();
    if (!fs::exists(file) && load_once(true) < 0) {
        state.SkipWithError("no model cache to decode");
        return;
    }
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        std::filebuf fb;
        vorn::model_state st;
        const bool ok = fb.open(file, std::ios::in | std::ios::binary) && st.load(fb);
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        std::size_t n = 0;
        for (const auto& e : st.edges)
            n += e.nodes.size();
        if (!ok || n < big_nodes)
            state.SkipWithError("the cache file did not decode");
    }
}

void timed(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(vorn::bench::sized(3, 1))->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Cold)->Name("load_cold/vorn")->Apply(timed);
BENCHMARK(BM_Baseline)->Name("load_cold/baseline")->Apply(timed);
BENCHMARK(BM_Warm)->Name("load_warm/vorn")->Apply(timed);
BENCHMARK(BM_Baseline)->Name("load_warm/baseline")->Apply(timed);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.2, {{"load_cold", 0.0}});
}
