// The editor's state manager with its real action rules, against a plain loop that calls the 38
// callbacks of the rules through std::function, measured in the same run.
//
// drag: one mouse-drag step (the view direction changes, then apply), as the canvas does it
// for every mouse move; goal: ratio >= 1.0 and no allocation.
// all_primaries: all 26 primary states changed, then one apply; goal: ratio >= 0.5.
// The ratio counter is baseline time / our time.
#include "bench-run.hh"
#include "session-stub.hh"
#include "vorn-test/alloc-count.hh"

#include <QObject>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

using vorn::bench::Action;
using vorn::bench::Ui;
using Session = vorn::bench::StubSession;

// A ready session with both positions set and cubes present.
std::unique_ptr<Session> ready_session(QObject& window)
{
    auto s = std::make_unique<Session>();
    s->set_window(&window);
    s->_has_global = s->_has_closeup = true;
    s->_cur = {0, 0, 0, 0, 0, 1};
    s->_tgt = {0, 0, 1024, 0, 0, 1};
    s->_global_cube = vorn::cube(vorn::cube_type::u8, {2, 2, 2});
    s->set_conn_stage(2);
    s->_state_man.change(s->_st_cur);
    s->_state_man.change(s->_st_tgt);
    s->_state_man.apply();
    return s;
}

// The baseline: the 38 callbacks as std::function, each a store into a widget stub.
std::vector<std::function<void()>> plain_callbacks(Ui& u)
{
    std::vector<std::function<void()>> cbs;
#define VORN_BENCH_ACTION(name) u.name,
    Action* all[] = {VORN_FIX_RULE_ACTIONS(VORN_BENCH_ACTION)};
#undef VORN_BENCH_ACTION
    for (int i = 0; i < 38; ++i) {
        Action* a = all[i % std::size(all)];
        cbs.emplace_back([a, i] { a->setEnabled((i & 1) != 0); });
    }
    return cbs;
}

const int steps = vorn::bench::sized(20000, 50);

template <class Ours>
void compare(benchmark::State& state, Ours ours)
{
    Ui u;
    auto cbs = plain_callbacks(u);
    double t_ours = 0, t_base = 0;
    long allocs = 0;
    for (auto _ : state) {
        const auto a0 = vorn::test::allocations();
        auto t0 = clock_type::now();
        for (int i = 0; i < steps; ++i)
            ours();
        auto t1 = clock_type::now();
        allocs += vorn::test::allocations() - a0;
        for (int i = 0; i < steps; ++i)
            for (auto& f : cbs)
                f();
        auto t2 = clock_type::now();
        t_ours += std::chrono::duration<double>(t1 - t0).count();
        t_base += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations()) * steps;
    state.counters["ours_ns"] = t_ours / n * 1e9;
    state.counters["baseline_ns"] = t_base / n * 1e9;
    state.counters["ratio"] = t_base / t_ours;
    state.counters["allocs"] = double(allocs);
    if (allocs != 0)
        state.SkipWithError("the state manager allocated");
}

void BM_Drag(benchmark::State& state)
{
    QObject window;
    auto s = ready_session(window);
    compare(state, [&] {
        s->_state_man.change(s->_st_direction);
        s->_state_man.apply();
    });
}

void BM_AllPrimaries(benchmark::State& state)
{
    QObject window;
    auto s = ready_session(window);
    compare(state, [&] {
        for (vorn::state_manager::primary p = 1; p <= 26; ++p)
            s->_state_man.change(p);
        s->_state_man.apply();
    });
}

BENCHMARK(BM_Drag)->Name("drag");
BENCHMARK(BM_AllPrimaries)->Name("all_primaries");

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
