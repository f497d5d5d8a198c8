// How work travels between the tracer's fiber on its io_context and its thread pool: a task's
// error reaches the waiting fiber, and a promise fulfilled on the io_context thread resumes the
// fiber only after that handler.
#include "driver/tracer.hh"
#include "vorn/future.hh"

#include <boost/context/continuation.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorn::trace::Tracer;
using vorn::trace::TracerOptions;

// Runs body as a fiber on the tracer's io_context until the context runs out of work.
std::string run_fiber(Tracer& t, std::function<std::string(vorn::fiber_ctx&)> body)
{
    std::string out = "not resumed";
    auto f = vorn::fiber(t._io_ctx.get_executor(), [&](vorn::fiber_ctx& ctx) {
        try {
            out = body(ctx);
        } catch (const boost::context::detail::forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            out = std::string("error: ") + e.what();
        }
        return 0;
    });
    t._io_ctx.run();
    return out;
}

TEST(TraceHandOff, TaskErrorReachesTheFiber)
{
    {
        Tracer t{TracerOptions{}};
        EXPECT_EQ(run_fiber(t,
                            [&](vorn::fiber_ctx& ctx) {
                                return std::to_string(ctx.await(
                                    vorn::post_job<int>(t.pool.get_executor(), []() -> int {
                                        throw std::runtime_error("task failed");
                                    })));
                            }),
                  "error: task failed");
    }
}

TEST(TraceHandOff, PromiseSetOnTheIoThreadResumesAfterItsHandler)
{
    Tracer t{TracerOptions{}};
    std::vector<std::string> order;
    auto out = run_fiber(t, [&](vorn::fiber_ctx& ctx) {
        vorn::promise<int> p;
        auto f = p.get_future();
        boost::asio::post(t._io_ctx, [&, p = std::move(p)]() mutable {
            p.set(7);
            order.push_back("handler returns");
        });
        const int v = ctx.await(std::move(f));
        order.push_back("fiber resumes");
        return std::to_string(v);
    });
    EXPECT_EQ(out, "7");
    EXPECT_EQ(order, (std::vector<std::string>{"handler returns", "fiber resumes"}));
}

} // namespace
