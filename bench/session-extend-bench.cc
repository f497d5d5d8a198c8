// An Extend of the editing session from its slot to its completion on the GUI thread, against
// the server on loopback, and as the baseline a raw trace_api::commit round trip of the same
// payload to the same server, measured in the same run. The Extend adds the encoding and the
// local application on the thread pool and the publication on the GUI thread.
// Goals: ratio (baseline time / our time) >= 0.7, p99 of the Extend < 20 ms.
#include "bench-run.hh"
#include "gather-util.hh"
#include "session-stub.hh"
#include "vorn/tls-client.hh"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using Session = vorn::bench::StubSession;
namespace fs = std::filesystem;

const int rounds = vorn::bench::sized(300, 5);

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Two new nodes along x at (x, y): the candidate path of one Extend.
vorn::delta<vorn::delta_type::add_edge_> path_at(double x, double y)
{
    using vorn::node_attr;
    auto at = [](double px, double py) {
        return node_attr{{node_attr::double_to_ipos(px), node_attr::double_to_ipos(py), 0},
                         vorn::misc_attr{0}};
    };
    return {{}, {}, {at(x, y), at(x + 1, y)}};
}

void BM_Extend(benchmark::State& state)
{
    vorn::test::temp_dir data, cache;
    const fs::path dir = data.path();
    make_data_dir(dir);
    std::ofstream(dir / "accounts")
        << entry_line("raw", 2, "bench-pw") << entry_line("ann", 2, "bench-pw");
    std::ofstream(dir / "projects") << entry_line("p", 1, "bench-secret");
    std::ofstream(dir / "DATA" / "p.catalog")
        << "[overview]\nlocation=ov.nrrd\nsize=64 64 16\ndirection=4 0 0 0 4 0 0 0 4\n";
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
    ::setenv("QT_NO_GLIB", "1", 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    ::setenv("SSL_CERT_FILE", (dir / "certificate").c_str(), 1);
    in_process_server server(dir);

    // The baseline: the same payload as a raw commit, one after the other.
    std::vector<double> raw_ms;
    {
        bench_client raw;
        raw.cctx = vorn::make_client_tls_context((dir / "certificate").string());
        committer c{raw.connect(server.port, "raw", "bench-pw", "p"), 0};
        for (int i = 0; i < rounds; ++i) {
            std::stringbuf sb;
            vorn::delta_traits<void, vorn::delta_type::add_edge_>::save(path_at(10.0 * i, 0), sb);
            const auto t0 = clock_type::now();
            auto r = raw.await(raw.api.commit(c.ce, vorn::delta_type::add_edge_,
                                              make_mem_file(sb.str()), c.base, 0));
            raw_ms.push_back(
                std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            if (!note_reply(c, r))
                state.SkipWithError("raw commit refused");
        }
        c.ce->close();
    }

    vorn::Application::guard app;
    QObject window;
    auto s = std::make_shared<Session>();
    s->set_window(&window);
    vorn::fix::SessionArgs a;
    a.user = "ann";
    a.password = "bench-pw";
    a.host = "127.0.0.1";
    a.port = server.port;
    a.repo = "p";
    s->_args = a;
    std::vector<double> ours_ms;
    std::uint32_t accepted = 0;
    for (auto _ : state) {
        // The whole run in one loop of the application: the session's connection lives on its
        // network thread. The driver polls whenever the loop is idle.
        int done = 0;
        bool waiting = false;
        clock_type::time_point t0;
        const auto deadline = clock_type::now() + std::chrono::seconds(120);
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            const bool free =
                s->_conn_stage == 2 && s->_prelock_model.load() == 0 && s->_path_op == 0;
            if (waiting && free) {
                ours_ms.push_back(
                    std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
                waiting = false;
                ++done;
            }
            if (!waiting && free && done < rounds) {
                s->_path = path_at(10.0 * done, 100);
                s->_state_man.change(s->_st_path);
                s->_state_man.apply();
                t0 = clock_type::now();
                s->tracing_extend();
                waiting = true;
            }
            if (done == rounds || clock_type::now() > deadline) {
                timer.stop();
                accepted = s->_hist._base;
                Session::post_io([p = s.get()] { p->close_connection(); });
                vorn::Application::request_quit();
            }
        });
        timer.start(0);
        s->post_ui([&] { s->start(); });
        vorn::Application::_instance->exec();
    }
    if (static_cast<int>(ours_ms.size()) != rounds || accepted != 2u * rounds)
        state.SkipWithError("not every Extend was committed");
    double ours = 0, base = 0;
    for (double t : ours_ms)
        ours += t;
    for (double t : raw_ms)
        base += t;
    state.counters["extend_ms"] = ours / rounds;
    state.counters["raw_ms"] = base / rounds;
    state.counters["p99_ms"] = percentile(ours_ms, 0.99);
    state.counters["raw_p99_ms"] = percentile(raw_ms, 0.99);
    state.counters["ratio"] = base / ours; // goal >= 0.7
}

BENCHMARK(BM_Extend)->Name("extend_round_trip")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
