// The GLib main-context executor on a real GMainContext: when it runs inline and when it
// queues, the application references of tracked executors, the first exception kept, and
// functions dropped uncalled with a source that never ran.
#include "show/gtk.hh"
#include "vorn/asio.hh"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

namespace execution = boost::asio::execution;

// Runs iterations of ctx until done() holds; false when it does not within a bound.
template <class Pred>
bool iterate_until(GMainContext* ctx, Pred done)
{
    for (int i = 0; i < 100000 && !done(); i++)
        g_main_context_iteration(ctx, FALSE);
    return done();
}

class GtkExecutor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = g_main_context_new();
        app = g_application_new("org.vornproject.Vorn.ShowTest", G_APPLICATION_NON_UNIQUE);
        mc = std::make_unique<gtk::MainContext>(ctx, app);
    }
    void TearDown() override
    {
        mc.reset();
        if (ctx)
            g_main_context_unref(ctx);
        g_object_unref(app);
    }
    guint app_refs() const { return G_OBJECT(app)->ref_count; }

    GMainContext* ctx = nullptr;
    GApplication* app = nullptr;
    std::unique_ptr<gtk::MainContext> mc;
};

TEST_F(GtkExecutor, InlineOnTheOwnerQueuedOtherwise)
{
    ASSERT_TRUE(g_main_context_acquire(ctx));
    boost::asio::any_io_executor ex = mc->get_executor();
    int ran = 0;
    boost::asio::execution::execute(ex, [&] { ran++; });
    EXPECT_EQ(ran, 1) << "the owner runs it before execute returns";
    boost::asio::dispatch(ex, [&] { ran++; });
    EXPECT_EQ(ran, 2);

    auto never = boost::asio::require(ex, execution::blocking.never);
    execution::execute(never, [&] { ran++; });
    boost::asio::post(ex, [&] { ran++; });
    EXPECT_EQ(ran, 2) << "blocking.never queues even on the owner";
    EXPECT_TRUE(iterate_until(ctx, [&] { return ran == 4; }));

    // From a pool thread nothing runs inline, whatever the instance.
    std::atomic<int> inline_runs{0};
    std::thread::id runner;
    boost::asio::thread_pool pool(1);
    boost::asio::post(pool, [&] {
        auto mark = [&] {
            runner = std::this_thread::get_id();
            ran++;
        };
        execution::execute(ex, mark);
        execution::execute(never, mark);
        execution::execute(boost::asio::prefer(ex, execution::outstanding_work.tracked), mark);
        inline_runs = ran - 4;
    });
    pool.join();
    EXPECT_EQ(inline_runs, 0);
    EXPECT_TRUE(iterate_until(ctx, [&] { return ran == 7; }));
    EXPECT_EQ(runner, std::this_thread::get_id());
    g_main_context_release(ctx);
}

TEST_F(GtkExecutor, TrackedCopiesHoldTheApplication)
{
    auto ex = mc->get_executor();
    const guint base = app_refs();
    {
        auto copy = ex;
        EXPECT_EQ(app_refs(), base) << "untracked copies leave the count alone";
        auto tracked = boost::asio::prefer(ex, execution::outstanding_work.tracked);
        EXPECT_EQ(app_refs(), base + 1);
        {
            auto copy2 = tracked;
            EXPECT_EQ(app_refs(), base + 2);
            auto moved = std::move(copy2);
            EXPECT_EQ(app_refs(), base + 2) << "a move hands the reference over";
            boost::asio::any_io_executor any = moved;
            EXPECT_EQ(app_refs(), base + 3);
        }
        EXPECT_EQ(app_refs(), base + 1);
        auto never_tracked = boost::asio::require(tracked, execution::blocking.never);
        EXPECT_EQ(app_refs(), base + 2);
    }
    EXPECT_EQ(app_refs(), base);

    gtk::MainContext other(ctx, app);
    EXPECT_TRUE(ex == mc->get_executor());
    EXPECT_TRUE(ex == boost::asio::require(ex, execution::blocking.never));
    EXPECT_FALSE(ex == other.get_executor());
    EXPECT_EQ(&boost::asio::query(ex, execution::context),
              static_cast<boost::asio::execution_context*>(mc.get()));
}

TEST_F(GtkExecutor, FirstExceptionKeptAndQuitAsked)
{
    // The application's run holds the default main context; work thrown inline there and from
    // an idle source ends it, and the first failure stays.
    mc.reset();
    gtk::MainContext dmc(g_main_context_default(), app);
    struct state {
        gtk::MainContext* mc;
        int activations = 0;
    } st{&dmc};
    g_signal_connect(
        app, "activate", G_CALLBACK(+[](GApplication* a, gpointer p) {
            auto* s = static_cast<state*>(p);
            s->activations++;
            g_application_hold(a); // only a quit ends the run
            auto ex = s->mc->get_executor();
            boost::asio::execution::execute(ex, [] { throw std::runtime_error("first"); });
            boost::asio::execution::execute(ex, [] { throw std::runtime_error("second"); });
            s->mc->post([] { throw std::logic_error("third"); });
        }),
        &st);
    char prog[] = "executor-test";
    char* argv[] = {prog, nullptr};
    EXPECT_EQ(g_application_run(app, 1, argv), 0);
    EXPECT_EQ(st.activations, 1);
    ASSERT_TRUE(dmc.first_exception());
    try {
        std::rethrow_exception(dmc.first_exception());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // The queued one fails too, during the run or on a later iteration; it is not kept.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    try {
        std::rethrow_exception(dmc.first_exception());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
}

TEST_F(GtkExecutor, SourceDestroyedUnrunFreesItsFunction)
{
    auto token = std::make_shared<int>(0);
    bool called = false;
    std::thread t([&, tok = token] {
        execution::execute(mc->get_executor(), [&called, tok] { called = true; });
    });
    t.join();
    EXPECT_EQ(token.use_count(), 2) << "the queued function holds its copy";
    g_main_context_unref(ctx); // the last reference: its sources go unrun
    ctx = nullptr;
    EXPECT_FALSE(called);
    EXPECT_EQ(token.use_count(), 1);
}

} // namespace
