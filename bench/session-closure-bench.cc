// A closure that the session posts from the network thread to the GUI thread, against a raw
// QCoreApplication::postEvent of a minimal QEvent, measured in the same run: the io thread posts
// a batch, the GUI thread runs them; the time is from the first post to the last one run.
// Goal: ratio (baseline time / our time) >= 0.8.
#include "bench-run.hh"
#include "session-stub.hh"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

using Session = vorn::bench::StubSession;

const int batch = vorn::bench::sized(20000, 20);
constexpr QEvent::Type raw_event = static_cast<QEvent::Type>(QEvent::User + 7);

// Counts the raw events; the last one of a batch ends the local loop.
class Receiver : public QObject {
public:
    int left = 0;
    bool event(QEvent* e) override
    {
        if (e->type() != raw_event)
            return QObject::event(e);
        if (--left == 0)
            QCoreApplication::exit(0);
        return true;
    }
};

// Runs one batch in a Qt loop of its own: `post` is called on the io thread
// `batch` times; returns the seconds until the last item ran on the GUI thread.
template <class Post>
double run_batch(Post post)
{
    const auto t0 = clock_type::now();
    boost::asio::post(vorn::Application::io_executor(), [post] {
        for (int i = 0; i < batch; ++i)
            post(i);
    });
    QCoreApplication::exec();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

void BM_UiClosure(benchmark::State& state)
{
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
    vorn::Application::guard app;
    QObject window;
    auto s = std::make_shared<Session>();
    s->set_window(&window);
    // The network thread, as the application's exec runs it.
    auto work = boost::asio::make_work_guard(vorn::Application::io_context());
    std::thread io([] { vorn::Application::io_context().run(); });
    Receiver rx;
    double ours = 0, base = 0;
    int ran = 0;
    for (auto _ : state) {
        ran = 0;
        ours += run_batch([&s, &ran](int) {
            s->post_ui([&ran] {
                if (++ran == batch)
                    QCoreApplication::exit(0);
            });
        });
        rx.left = batch;
        base += run_batch([&rx](int) { QCoreApplication::postEvent(&rx, new QEvent(raw_event)); });
    }
    work.reset();
    io.join();
    if (ran != batch)
        state.SkipWithError("not every closure ran");
    const double n = double(state.iterations()) * batch;
    state.counters["ours_ns"] = ours / n * 1e9;
    state.counters["baseline_ns"] = base / n * 1e9;
    state.counters["ratio"] = base / ours;
}

BENCHMARK(BM_UiClosure)->Name("ui_closure")->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
