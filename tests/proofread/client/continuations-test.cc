// The session's continuations on the GUI thread: a result that is ready already still arrives
// from the event loop, never inside the call that hands it over; and functions still queued
// when the loop ends release their hold on the window's private part once, when Qt drops them.
#include "proofread/session/priv.hh"
#include "vorn/future.hh"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

using vorn::Application;
using vorn::proofread::Window;

struct Continuations : ::testing::Test {
    static void SetUpTestSuite() { ::setenv("QT_QPA_PLATFORM", "minimal", 1); }
};

TEST_F(Continuations, ReadyFutureStillRunsFromTheEventLoop)
{
    Application::guard app;
    QPointer<Window> w = new Window;
    vorn::promise<int> p;
    auto f = p.get_future();
    p.set(7);
    int got = 0;
    bool called_inside = false;
    QTimer::singleShot(0, [&] {
        w->_priv->complete_on_ui(std::move(f), [&](vorn::likely<int>&& r) { got = r.get(); });
        called_inside = got != 0;
        // Queued behind the continuation.
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    });
    Application::_instance->exec();
    EXPECT_FALSE(called_inside);
    EXPECT_EQ(got, 7);
    delete w.data();
}

TEST_F(Continuations, QuitWithFunctionsQueuedReleasesEachHoldOnce)
{
    std::weak_ptr<Window::PRIV> priv;
    int runs = 0;
    {
        Application::guard app;
        QPointer<Window> w = new Window;
        priv = w->_priv;
        QTimer::singleShot(0, [&] {
            for (int i = 0; i < 3; ++i)
                w->_priv->post_ui([&runs] { ++runs; });
            vorn::promise<int> p;
            auto f = p.get_future();
            w->_priv->complete_on_ui(std::move(f), [&runs](vorn::likely<int>&&) { ++runs; });
            p.set(1);
            // The window and the loop's end go first: what is queued only releases.
            delete w.data();
            QCoreApplication::quit();
        });
        Application::_instance->exec();
        EXPECT_EQ(runs, 0);
    }
    // Every queued function held the private part; each hold went once (a second release would
    // be a use after free under the sanitizers), and nothing holds it now.
    EXPECT_TRUE(priv.expired());
}

} // namespace
