// vorn-proofread's Examined commit against a server on loopback, on a repository of 10^6 nodes
// (10^4 edges of 100 nodes, one commit each) that a hidden window has loaded: a run of commits,
// each marking every node of one edge, each started by the edit's commit path (the model
// prelock, the submission fiber with the encoding on the pool, COMMIT, the catch-up below the
// reply's bound, the own delta applied on the pool and merge_filter) and ended by its result
// handler on the GUI thread, the next one started once the model is free again. The baseline is
// trace_api::commit of the same deltas (the nodes of other edges), encoded beforehand, by a
// plain client of the same server, one after another. Goal: ratio (baseline time / our time)
// >= 0.5.
#include "client-env.hh"
#include "gather-util.hh"
#include "proofread-session.hh"
#include "ratio-report.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/save-to-mem-file.hh"

#include <QAbstractEventDispatcher>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace vorn_bench;
using clock_type = std::chrono::steady_clock;
using vorn::proofread::Window;
using Priv = Window::PRIV;
using examined = vorn::delta<vorn::delta_type::proofread_>;

const std::uint32_t edge_count = vorn::bench::sized(10'000u, 40u);
const std::uint32_t edge_nodes = vorn::bench::sized(100u, 25u);
// Commits of one measured run.
const std::uint32_t run_commits = vorn::bench::sized(50u, 3u);
const char* const project = "examined";

// Sends the deltas one after another over the plain client's connection ce, each encoded
// beforehand, from the repository's commit count: the seconds the commits took, or a negative
// value when one was refused or the count could not be read.
double commit_plainly(server_world& w, vorn::client_end& ce, const std::vector<examined>& ds)
{
    std::vector<vorn::mem_file> files;
    for (const auto& d : ds)
        files.push_back(vorn::save_to_mem_file(d));
    auto sel = w.await(w.api.select(ce, project));
    if (!sel)
        return -1;
    committer c{ce, 1, sel.get().num_commits};
    bool ok = true;
    const auto t0 = clock_type::now();
    for (auto& f : files)
        ok = note_reply(c, w.await(w.api.commit(ce, vorn::delta_type::proofread_, std::move(f),
                                                c.base, 0))) &&
             ok;
    const double t = std::chrono::duration<double>(clock_type::now() - t0).count();
    return ok ? t : -1;
}

// The server with the project stored before it starts and the client's environment.
struct world {
    vorn::test::temp_dir cache;
    server_world w;
    // The next edge no commit has marked yet.
    std::uint32_t next_edge = 0;

    world()
        : w(2, {project}, [](const std::filesystem::path& dir) {
              vorn::bench::write_catalog(dir, project);
              vorn::gather_model m((dir / "REPO" / (std::string(project) + ".repo")).string());
              m.get_archive()->begin_buffered(2);
              for (std::uint32_t i = 0; i < edge_count; ++i)
                  store_edge(m, chain(0, 10.0 * i, edge_nodes));
              if (!m.get_archive()->end_buffered())
                  std::abort();
          })
    {
        vorn::bench::offscreen_session_environment(cache.path(), w.dir / "certificate");
        // The windows start once the server has loaded the project and written its first
        // snapshot, which they load.
        if (w.await_snapshot(0, project).empty())
            std::abort();
        // The server's first commits after its start are slow (tens of ms); one goes before
        // any that is measured.
        vorn::client_end ce = w.connect(1, project);
        if (commit_plainly(w, ce, take(1)) < 0)
            std::abort();
        ce->close();
    }

    // The Examined deltas of the next n edges (every node of each, in id order: the edges'
    // nodes are numbered from 1 in commit order); empty when the repository has run out.
    std::vector<examined> take(std::uint32_t n)
    {
        if (edge_count - next_edge < n)
            return {};
        std::vector<examined> out(n);
        for (auto& d : out) {
            for (std::uint32_t k = 1; k <= edge_nodes; ++k)
                d.nodes.push_back(next_edge * edge_nodes + k);
            ++next_edge;
        }
        return out;
    }
};

world& the_world()
{
    static world w;
    return w;
}

// Whether every node of the deltas is marked in the published model.
bool all_marked(const vorn::edge_model& m, const std::vector<examined>& ds)
{
    for (const auto& d : ds)
        for (const vorn::node_id n : d.nodes) {
            const auto it = m._nodes.find(n);
            if (it == m._nodes.end())
                return false;
            const auto pos = it->second;
            const vorn::node_attr* a = nullptr;
            if (pos.is_vertex()) {
                const auto v = m._vertices.find(pos.vertex());
                a = v == m._vertices.end() ? nullptr : &v->second.attr;
            } else {
                const auto e = m._edges.find(pos.edge);
                a = e == m._edges.end() || pos.point() >= e->second.points.size()
                        ? nullptr
                        : &e->second.points[pos.point()];
            }
            if (!a || !a->misc.proofread())
                return false;
        }
    return true;
}

// The commits one after another, each once the model prelock is free again: checked whenever
// the GUI thread's event loop has run out of events (so that it does not spin while the
// submission runs on the other threads); the future holds whether each advanced the history.
struct commit_chain {
    std::shared_ptr<Priv> p;
    std::vector<examined> pending;
    std::size_t next = 0;
    std::uint32_t base = 0;
    vorn::promise<bool> done;
    QMetaObject::Connection idle;

    void step()
    {
        if (!idle || p->_prelock_model != 0)
            return;
        if (p->_hist._base != base + next || next == pending.size()) {
            QObject::disconnect(idle);
            idle = {};
            done.set(p->_hist._base == base + next);
        } else {
            p->start_edit(Priv::FinishKind::examine, std::move(pending[next++]));
        }
    }

    vorn::future<bool> start()
    {
        auto f = done.get_future();
        base = p->_hist._base;
        idle = QObject::connect(QAbstractEventDispatcher::instance(),
                                &QAbstractEventDispatcher::aboutToBlock, [this] { step(); });
        step();
        return f;
    }
};

void BM_Examined(benchmark::State& state)
{
    the_world(); // its environment comes before the application
    for (auto _ : state) {
        const std::vector<examined> ds = the_world().take(run_commits);
        if (ds.empty()) {
            state.SkipWithError("the repository has no unmarked edges left");
            break;
        }
        double t = -1;
        bool marked = false;
        {
            vorn::Application::guard app;
            QPointer<Window> win = new Window;
            win->set_args(the_world().w.address(0, project));
            commit_chain chain;
            chain.p = win->_priv;
            chain.pending = ds;
            auto& p = chain.p;
            t = vorn::bench::run_session(
                p,
                [&] {
                    return p->_mode_applied && p->_prelock_model == 0 &&
                           p->_hist._base == p->_num_commits && !p->_dumping.load();
                },
                [&] { return chain.start(); });
            {
                vorn::edge_model::reader lock(p->_model);
                marked = all_marked(p->_model, ds);
            }
            delete win.data();
        }
        state.SetIterationTime(std::max(t, 0.0));
        if (t < 0 || !marked)
            state.SkipWithError("the Examined commits were not accepted and applied");
    }
}

void BM_CommitBaseline(benchmark::State& state)
{
    auto& w = the_world().w;
    vorn::client_end ce = w.connect(1, project);
    for (auto _ : state) {
        const std::vector<examined> ds = the_world().take(run_commits);
        if (ds.empty()) {
            state.SkipWithError("the repository has no unmarked edges left");
            break;
        }
        const double t = commit_plainly(w, ce, ds);
        state.SetIterationTime(std::max(t, 0.0));
        if (t < 0)
            state.SkipWithError("a commit was refused");
    }
    ce->close();
}

void timed(benchmark::internal::Benchmark* b)
{
    b->UseManualTime()->Iterations(vorn::bench::sized(3, 1))->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Examined)->Name("examined_commit/vorn")->Apply(timed);
BENCHMARK(BM_CommitBaseline)->Name("examined_commit/baseline")->Apply(timed);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
