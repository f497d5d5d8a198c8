// Steps of a GUI test run, polled from the Qt event loop. Header-only: the including test
// program links Qt's Core module.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace vorn::test {

// A step's then runs once its when holds.
struct gui_step {
    std::function<bool()> when;
    std::function<void()> then = {};
};

// Starts a timer of period_ms, then calls run_loop, which runs the event loop. The timer runs
// the steps in order, each step's then once its when holds; after the last step, or after a
// minute, it stops and calls finish with the number of steps reached, and finish must end the
// loop. True when every step was reached.
inline bool run_gui_steps(std::vector<gui_step>& steps, int period_ms,
                          const std::function<void(std::size_t reached)>& finish,
                          const std::function<void()>& run_loop)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(60);
    bool ok = false;
    std::size_t i = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        while (i < steps.size() && steps[i].when()) {
            if (steps[i].then)
                steps[i].then();
            ++i;
        }
        ok = i == steps.size();
        if (ok || clock::now() > deadline) {
            timer.stop();
            finish(i);
        }
    });
    timer.start(period_ms);
    run_loop();
    return ok;
}

} // namespace vorn::test
