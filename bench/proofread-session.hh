// Helpers of the benchmarks that run vorn-proofread's session against a server on loopback: a
// project's catalog and one application run that measures a fiber started once the session is
// ready.
#pragma once

#include "proofread/session/priv.hh"
#include "vorn/gui/application"

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vorn::bench {

// A catalog of one overview channel for a project of the data directory dir.
inline void write_catalog(const std::filesystem::path& dir, const std::string& project)
{
    std::ofstream(dir / "DATA" / (project + ".catalog"))
        << "[overview]\nlocation=ov.nrrd\nsize=64 64 16\ndirection=4 0 0 0 4 0 0 0 4\n";
}

// One application run of a session: once ready() holds on the GUI thread, start() starts the
// measured work there (a future of bool); the seconds until its result is back on the GUI
// thread, or a negative value when it failed or did not end within ten minutes. Then the
// connections go.
template <class Ready, class Start>
double run_session(const std::shared_ptr<proofread::Window::PRIV>& p, Ready ready, Start start)
{
    using clock_type = std::chrono::steady_clock;
    double seconds = -1;
    bool started = false, done = false;
    clock_type::time_point t0;
    const auto deadline = clock_type::now() + std::chrono::seconds(600);
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!started && ready()) {
            started = true;
            t0 = clock_type::now();
            start().async_wait(vorn::Application::gui_executor(), [&](vorn::likely<bool>&& r) {
                if (r && r.get())
                    seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
                done = true;
            });
        }
        if (done || clock_type::now() > deadline) {
            timer.stop();
            p->post_io([q = p.get()] { q->close_connections(); });
            vorn::Application::request_quit();
        }
    });
    timer.start(1);
    p->post_io([q = p.get()] { q->resolve(); });
    vorn::Application::_instance->exec();
    return seconds;
}

} // namespace vorn::bench
