// ctest-labels: tsan
// The io thread's loop ends as io_context::run() does, and runs completions posted from other
// threads while it polls for awaited jobs. The spin bound is an hour throughout: a loop that
// waited for it instead of seeing its end would hang the test.
#include "gather/io-loop.hh"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace vorn;

using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

TEST(IoLoop, EndsWhenOutOfWorkOrStopped)
{
    struct row {
        const char* name;
        bool await;
        bool stop;
    };
    for (const row& r :
         {row{"idle, out of work", false, false}, row{"idle, stopped", false, true},
          row{"awaiting, out of work", true, false}, row{"awaiting, stopped", true, true}}) {
        SCOPED_TRACE(r.name);
        boost::asio::io_context ctx{1};
        io_loop loop(ctx, std::chrono::hours(1));
        if (r.await)
            loop.begin_await();
        // Work that never completes: only stop() can end the loop.
        std::optional<work_guard> forever;
        if (r.stop)
            forever.emplace(ctx.get_executor());
        int ran = 0;
        boost::asio::post(ctx, [&] {
            ++ran;
            if (r.stop)
                ctx.stop();
        });
        EXPECT_EQ(loop.run(), 1u);
        EXPECT_EQ(ran, 1);
    }
}

TEST(IoLoop, RunsCompletionsPostedFromAnotherThreadWhileAwaiting)
{
    constexpr int jobs = 200;
    boost::asio::io_context ctx{1};
    io_loop loop(ctx, std::chrono::hours(1));
    std::optional<work_guard> guard(ctx.get_executor());
    int done = 0;
    std::thread worker;
    boost::asio::post(ctx, [&] {
        for (int i = 0; i < jobs; ++i)
            loop.begin_await();
        worker = std::thread([&] {
            for (int i = 0; i < jobs; ++i)
                boost::asio::post(ctx, [&] {
                    loop.end_await();
                    if (++done == jobs)
                        guard.reset();
                });
        });
    });
    EXPECT_EQ(loop.run(), 1u + jobs);
    worker.join();
    EXPECT_EQ(done, jobs);
}

TEST(IoLoop, LetsAHandlersExceptionOut)
{
    boost::asio::io_context ctx{1};
    io_loop loop(ctx, std::chrono::hours(1));
    loop.begin_await();
    boost::asio::post(ctx, [] { throw std::runtime_error("from a handler"); });
    EXPECT_THROW(loop.run(), std::runtime_error);
}
