// The editor's state manager with its real action rules, against a plain loop that calls the 38
// callbacks of the rules through std::function, measured in the same run.
//
// drag: one mouse-drag step (the view direction changes, then apply), as the canvas does it
// for every mouse move; goal: ratio >= 1.0 and no allocation.
// all_primaries: all 26 primary states changed, then one apply; goal: ratio >= 0.5.
// The ratio counter is baseline time / our time.
#include "bench-run.hh"
#include "fix/session-impl/rule-actions.hh"
#include "fix/session-impl/session-impl.hh"

#include <QObject>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

namespace {
std::atomic<long> g_allocs{0};
}
void* operator new(std::size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using clock_type = std::chrono::steady_clock;

// Widget setters that only store their value, as cheap as a setter of a widget that does not
// change.
struct Action {
    bool on = false;
    void setEnabled(bool v) { benchmark::DoNotOptimize(on = v); }
};
struct Ui {
#define VORN_BENCH_ACTION(name) Action name##_a, *name = &name##_a;
    VORN_FIX_RULE_ACTIONS(VORN_BENCH_ACTION)
#undef VORN_BENCH_ACTION
};
struct Canvas {
    int cursor = 0;
    void setCursor(Qt::CursorShape c) { benchmark::DoNotOptimize(cursor = c); }
    void update() {}
};
struct Bar {
    bool on = false;
    int value = 0;
    void setEnabled(bool v) { benchmark::DoNotOptimize(on = v); }
    void setValue(int v) { benchmark::DoNotOptimize(value = v); }
};
struct NoGl {};
struct StubAdapter : NoGl {
    using window_type = QObject;
    void set_window(QObject*) {}
    bool window_alive() const { return true; }
    void critical_error(std::string_view, std::string_view, std::string_view) {}
    void canvas_init_failed(std::string_view) {}
    void show_message(std::string_view) {}
    void ask_password(std::string_view, std::string_view) {}
    void ask_retry(std::string_view, std::string_view, std::string_view) {}
    Ui& ui() { return u; }
    Canvas* canvas() { return &c; }
    void status_icon(const char* name) { benchmark::DoNotOptimize(name); }
    Bar* progress_bar() { return &bar; }
    int neuron_rows() const { return 0; }
    vorn::node_id neuron_row_id(int) const { return 0; }
    void select_neuron_row(int) {}

    Ui u;
    Canvas c;
    Bar bar;
};
using Session = vorn::fix::SessionImpl<StubAdapter, NoGl>;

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
        const auto a0 = g_allocs.load();
        auto t0 = clock_type::now();
        for (int i = 0; i < steps; ++i)
            ours();
        auto t1 = clock_type::now();
        allocs += g_allocs.load() - a0;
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
