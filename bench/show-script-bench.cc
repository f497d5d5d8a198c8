// A Lua script's calls into vorn-show's window (under xvfb-run): µs per vorn.sphere() from a
// script on a pool thread, against the bare round trip it is made of: from a pool thread, a
// promise, an idle source on the GUI thread that answers it with the same four numbers, and the
// future's get, without Lua. Goal ratio >= 0.5.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "show/script.hh"
#include "show/session.hh"
#include "show/window.hh"
#include "vorn-test/temp-dir.hh"

#include <atomic>
#include <chrono>
#include <future>

namespace {

using vorn::show::Session;

const int calls = vorn::bench::sized(20000, 20);

struct window {
    GtkApplication* app = nullptr;
    std::shared_ptr<vorn::Context> ctx;
    std::shared_ptr<Session> session;
    vorn::show::_MainWindow* win = nullptr;
    vorn::test::temp_dir dir;
    std::filesystem::path script;
    std::string error;

    window()
    {
        if (!gtk_init_check(nullptr, nullptr)) {
            error = "needs a display (xvfb-run)";
            return;
        }
        app = gtk_application_new("org.vornproject.Vorn.ShowBench", G_APPLICATION_NON_UNIQUE);
        ctx = std::make_shared<vorn::Context>(g_main_context_default(), G_APPLICATION(app));
        auto swc = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 1 0 0 100 1 1\n");
        script = dir.write("sphere.lua", "local r = 0\nfor i = 1, " + std::to_string(calls) +
                                             " do r = r + vorn.sphere().radius end\nreturn r\n");
        session = std::make_shared<Session>(*ctx, vorn::show::SessionArgs{.swc_files = {swc}});
        win = static_cast<vorn::show::_MainWindow*>(
            g_object_new(vorn::show::window_get_type(), "cpp-ptr", session.get(), nullptr));
        gtk_widget_show(GTK_WIDGET(win));
        for (int i = 0; i < 1000000 && (session->_busy || !session->_data_ready); i++)
            g_main_context_iteration(nullptr, TRUE);
        if (!session->_data_ready)
            error = "window not ready";
        // The first frames of the window are drawn before anything is measured.
        for (int i = 0; i < 50; i++) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            gdk_display_sync(gdk_display_get_default());
        }
    }

    // Runs job on the pool and the GUI loop until it has finished; the seconds it took.
    template <class Job>
    double on_pool(Job job)
    {
        std::atomic<bool> done{false};
        auto start = std::chrono::steady_clock::now();
        boost::asio::post(ctx->thread_pool(), [&] {
            job();
            done = true;
            g_main_context_wakeup(nullptr);
        });
        while (!done)
            g_main_context_iteration(nullptr, TRUE);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

window& the_window()
{
    static window w;
    return w;
}

void sphere_vorn(benchmark::State& state)
{
    window& w = the_window();
    if (!w.error.empty())
        return state.SkipWithError(w.error.c_str());
    std::string result;
    auto run = [&] {
        try {
            result = vorn::show::run_script(w.script.string(), *w.session);
        } catch (const std::exception& e) {
            result = e.what();
        }
    };
    w.on_pool(run); // warm-up
    for (auto _ : state)
        state.SetIterationTime(w.on_pool(run) / calls);
    // Each call gave half the extent of 100.
    if (result != std::to_string(50 * calls) + "\n" &&
        result != std::to_string(50 * calls) + ".0\n")
        state.SkipWithError(("unexpected result: " + result).c_str());
}

void sphere_baseline(benchmark::State& state)
{
    window& w = the_window();
    if (!w.error.empty())
        return state.SkipWithError(w.error.c_str());
    double sum = 0;
    for (auto _ : state) {
        sum = 0;
        double t = w.on_pool([&] {
            Session& s = *w.session;
            for (int i = 0; i < calls; i++) {
                std::promise<std::array<double, 4>> p;
                auto f = p.get_future();
                s._ctx->main_context().post([&s, p = std::move(p)]() mutable {
                    p.set_value({s._center[0], s._center[1], s._center[2], s._extent[0] / 2});
                });
                sum += f.get()[3];
            }
        });
        state.SetIterationTime(t / calls);
    }
    if (sum != 50.0 * calls)
        state.SkipWithError("unexpected result");
}

} // namespace

BENCHMARK(sphere_vorn)
    ->Name("sphere/vorn")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(vorn::bench::sized(5, 1));
BENCHMARK(sphere_baseline)
    ->Name("sphere/baseline")
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(vorn::bench::sized(5, 1));

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
