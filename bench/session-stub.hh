// A session over a stand-in of the editor's window whose setters only store their values, for
// the session's benchmarks.
#pragma once

#include "client-env.hh"
#include "fix/session-impl/rule-actions.hh"
#include "fix/session-impl/session-impl.hh"

#include <QObject>
#include <QPointer>
#include <array>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::bench {

// Widget setters that only store their value, as cheap as a setter of a widget that does not
// change.
// A benchmark that waits for the session may watch one action: on_change runs on every setter
// call, on the GUI thread, within the rule update that made it.
struct Action {
    bool on = false;
    std::function<void(bool)> on_change;
    void setEnabled(bool v)
    {
        benchmark::DoNotOptimize(on = v);
        if (on_change)
            on_change(v);
    }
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
    std::function<void(bool)> on_change; // as Action's
    void setEnabled(bool v)
    {
        benchmark::DoNotOptimize(on = v);
        if (on_change)
            on_change(v);
    }
    void setValue(int v) { benchmark::DoNotOptimize(value = v); }
};
struct NoGl {};
struct StubAdapter : NoGl {
    using window_type = QObject;
    void set_window(QObject* w) { _guard = w; }
    bool window_alive() const { return !_guard.isNull(); }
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
    void set_title(std::string_view) {}
    void set_property(const char*, std::string_view) {}
    void set_channel_list(bool, const std::vector<std::pair<std::string, unsigned>>&, int) {}
    void set_frame_enabled(bool, bool) {}
    void reset_neuron_list() {}
    void set_xfunc(bool, const std::array<double, 4>*) {}
    void set_xfunc_master(bool) {}
    void open_login_dialog() {}
    void set_pos_info(std::string_view) {}
    void set_model_stats(std::string_view) {}
    void append_model_stats(std::string_view) {}
    void set_details_enabled(bool) {}
    std::array<double, 4> range_state(bool) const { return {}; }
    void set_range(bool, const std::array<double, 4>*) {}
    void follow_range(bool) {}
    void apply_neuron_update(const vorn::edge_model::updater&) {}

    Ui u;
    Canvas c;
    Bar bar;
    QPointer<QObject> _guard;
};
using StubSession = vorn::fix::SessionImpl<StubAdapter, NoGl>;

// A session of the stub window that starts with the account's password for repo on a loopback
// server.
inline std::shared_ptr<StubSession> loopback_session(QObject& window, std::string user,
                                                     std::string password, std::uint16_t port,
                                                     std::string repo)
{
    auto s = std::make_shared<StubSession>();
    s->set_window(&window);
    vorn::fix::SessionArgs a;
    a.user = std::move(user);
    a.password = std::move(password);
    a.host = "127.0.0.1";
    a.port = port;
    a.repo = std::move(repo);
    s->_args = a;
    return s;
}

} // namespace vorn::bench
