// ctest-labels: tsan
#include "session-fixture.hh"
#include "vorn/fiber.hh"

#include <QCoreApplication>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not built with ThreadSanitizer and their locks are invisible to it: memory
// that Qt's event queue allocates on the network thread and frees on the GUI thread looks like
// a race. The allocator calls from inside Qt are ignored; the GUI executor annotates its own
// hand-over, and our code stays checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt5Core.so.5\n"
           "called_from_lib:libQt5Gui.so.5\n"
           "called_from_lib:libQt5Widgets.so.5\n"
           "called_from_lib:libglib-2.0.so.0\n";
}
#endif

namespace vorn::fix::test {
namespace {

// The application runs on Qt's minimal platform: no display is needed, and it frees what it
// makes (the offscreen one keeps its screen to the end).
void headless()
{
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
    ::setenv("QT_NO_GLIB", "1", 1);
}

// Reads what a finished promise left: "value N", "broken" or "error".
struct Outcome {
    boost::asio::io_context ctx;
    std::string seen = "pending";
    void watch(future<int> f)
    {
        f.async_wait(ctx.get_executor(), [this](likely<int>&& r) {
            if (r.has_exception()) {
                try {
                    (void)r.error();
                } catch (const broken_promise&) {
                    seen = "broken";
                    return;
                } catch (...) {
                }
                seen = "error";
            } else {
                seen = r.error() ? "error" : "value " + std::to_string(r.get());
            }
        });
    }
    // Only for a promise that has finished: the continuation keeps ctx busy until then.
    std::string settle()
    {
        ctx.run();
        ctx.restart();
        return seen;
    }
};

// The window goes while closures are queued, then the application goes with one never run:
// neither touches the window, both release their captures (ASan and LSan check it), and their
// promises report broken.
TEST(SessionThreads, ClosuresOutliveTheirWindow)
{
    headless();
    Outcome ran, never_ran;
    auto s = std::make_shared<TestSession>();
    {
        Application::guard app;
        auto window = std::make_unique<QObject>();
        s->set_window(window.get());
        {
            promise<int> p1, p2;
            ran.watch(p1.get_future());
            never_ran.watch(p2.get_future());
            s->post_ui([p = std::move(p1), big = std::make_unique<std::string>(1000, 'x'),
                        s = s.get()]() mutable {
                s->adapter().show_message("must not be shown");
                p.set(1);
            });
            window.reset();
            QCoreApplication::processEvents();
            s->post_ui([p = std::move(p2)]() mutable { p.set(2); });
        }
        EXPECT_EQ(ran.settle(), "broken");
    }
    EXPECT_EQ(never_ran.settle(), "broken");
    EXPECT_TRUE(s->adapter().messages.empty());
    EXPECT_TRUE(s->adapter().errors.empty());
}

// The network side's messages reach the window on the GUI thread; an exception in a closure
// becomes the critical-error box there.
TEST(SessionThreads, MessagesFromTheNetworkThread)
{
    headless();
    Application::guard app;
    QObject window;
    auto s = std::make_shared<TestSession>();
    s->set_window(&window);
    std::atomic<bool> on_gui{false};
    s->post_io([s] {
        s->post_message("hello");
        s->post_critical_error("Error", "load commit error", "");
        s->post_ui([s] { throw std::runtime_error("model apply error"); });
        s->post_ui([] { Application::request_quit(); });
    });
    s->post_ui([&] { on_gui = s->ui_executor().running_in_this_thread(); });
    Application::_instance->exec();
    EXPECT_TRUE(on_gui);
    EXPECT_EQ(s->adapter().messages, std::vector<std::string>{"hello"});
    EXPECT_EQ(s->adapter().errors,
              (std::vector<std::string>{"Error|load commit error|", "Error|model apply error|"}));
}

// The road of an operation: a fiber on the network thread waits for a pool job, its result
// completes on the GUI thread; a failing fiber's exception arrives there as well.
TEST(SessionThreads, FiberPoolAndCompletionOnTheGuiThread)
{
    headless();
    Application::guard app;
    QObject window;
    auto s = std::make_shared<TestSession>();
    s->set_window(&window);
    std::atomic<bool> fiber_on_io{false}, job_on_pool{false};
    std::vector<std::string> seen;
    auto ok = TestSession::start_fiber([&](fiber_ctx& ctx) {
        fiber_on_io = Application::io_context().get_executor().running_in_this_thread();
        const int v = ctx.await(TestSession::post_pool<int>([&] {
            job_on_pool = !Application::io_context().get_executor().running_in_this_thread() &&
                          !Application::_instance->in_gui_thread();
            return 41;
        }));
        s->post_ask_password("ann@host:4000", "");
        return v + 1;
    });
    auto bad = TestSession::start_fiber(
        [](fiber_ctx&) -> int { throw std::runtime_error("load commit error"); });
    s->post_ui([&, ok = std::move(ok), bad = std::move(bad)]() mutable {
        s->complete_on_ui(std::move(ok), [&](likely<int>&& r) {
            EXPECT_TRUE(s->ui_executor().running_in_this_thread());
            seen.push_back("ok " + std::to_string(r.get()));
            if (seen.size() == 2)
                Application::request_quit();
        });
        s->complete_on_ui(std::move(bad), [&](likely<int>&& r) {
            seen.push_back("bad");
            if (seen.size() == 2)
                Application::request_quit();
            (void)r.error(); // rethrows: reported in the error box
        });
    });
    Application::_instance->exec();
    EXPECT_TRUE(fiber_on_io);
    EXPECT_TRUE(job_on_pool);
    EXPECT_EQ(s->adapter().prompts, std::vector<std::string>{"password ann@host:4000|"});
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"bad", "ok 42"}));
    EXPECT_EQ(s->adapter().errors, std::vector<std::string>{"Error|load commit error|"});
}

TEST(SessionThreadsDeath, NetworkSideMessagesFailOnTheGuiThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int which : {0, 1}) {
        EXPECT_DEATH(
            {
                headless();
                Application::guard app;
                QObject window;
                auto s = std::make_shared<TestSession>();
                s->set_window(&window);
                s->post_ui([&] {
                    if (which == 0)
                        s->post_message("x");
                    else
                        s->post_critical_error("Error", "", "");
                });
                Application::_instance->exec();
            },
            "!this->ui_executor\\(\\).running_in_this_thread\\(\\)");
    }
}

} // namespace
} // namespace vorn::fix::test
