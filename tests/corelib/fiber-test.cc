// ctest-labels: tsan
#include "vorn-test/seed.hh"
#include "vorn/fiber.hh"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// An io_context run by its own thread for the length of a test.
struct io_thread {
    // Member order matters: the guard needs the context, and the thread must start last, because
    // run() would return at once if it found neither work nor a guard.
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread thread{[this] { ioc.run(); }};
    ~io_thread()
    {
        // Without dropping the guard first, run() would never return and join() would block for
        // good.
        guard.reset();
        thread.join();
    }
};

// Blocks the test's thread until the fiber's future is ready.
template <class T>
vorn::likely<T> result_of(vorn::future<T> f, asio::io_context& ioc)
{
    // The context must be run by another thread. Called from a handler of ioc itself, this
    // function would block the very loop that has to deliver the result.
    std::promise<vorn::likely<T>> done;
    auto res = done.get_future();
    f.async_wait(ioc.get_executor(),
                 [&done](vorn::likely<T>&& r) { done.set_value(std::move(r)); });
    return res.get();
}

// error() rethrows a stored exception, and its text is returned. A stored error code comes back as
// a plain value, so it also yields "no exception".
template <class T>
std::string what_of(const vorn::likely<T>& r)
{
    try {
        (void)r.error();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Fiber, MovesToItsIoThreadAndDeliversItsResult)
{
    io_thread io;
    std::thread::id ran_on;
    vorn::future<int> f = vorn::fiber(io.ioc.get_executor(), [&](vorn::fiber_ctx& ctx) {
        ran_on = std::this_thread::get_id();
        EXPECT_TRUE(ctx.get_executor().running_in_this_thread());
        return 42;
    });
    auto r = result_of(std::move(f), io.ioc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.get(), 42);
    // ran_on is written on the io thread and read here only after result_of has returned, so the
    // hand-over of the result orders the write before this read.
    EXPECT_EQ(ran_on, io.thread.get_id());
}

// Results need not be default-constructible (only the error-code form of await needs that).
TEST(Fiber, ResultsWithoutDefaultConstructor)
{
    // The explicit constructor from a string is the only way to make one from scratch, so both the
    // awaited value and the fiber's own result go through without a placeholder object.
    struct named {
        explicit named(std::string s) : name(std::move(s)) {}
        std::string name;
    };
    io_thread io;
    auto f = vorn::fiber(io.ioc.get_executor(), [](vorn::fiber_ctx& ctx) {
        vorn::promise<named> p;
        auto pf = p.get_future();
        // The lambda is mutable because p is a captured copy and set() changes it.
        std::thread t([p = std::move(p)]() mutable { p.set(named("cube")); });
        named n = ctx.await(std::move(pf));
        // The wait ends when the value is set, which can be before the thread has finished.
        // Destroying a std::thread that is still joinable would terminate the program.
        t.join();
        return named(n.name + "s");
    });
    auto r = result_of(std::move(f), io.ioc);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.get().name, "cubes");
}

TEST(Fiber, ExceptionOfItsFunctionGoesIntoItsFuture)
{
    io_thread io;
    // The body has no return statement, so the explicit int is what gives the fiber's future its
    // type.
    auto f = vorn::fiber(io.ioc.get_executor(),
                         [](vorn::fiber_ctx&) -> int { throw std::runtime_error("login failed"); });
    EXPECT_EQ(what_of(result_of(std::move(f), io.ioc)), "login failed");
}

// One fiber waits for every kind of result, from another thread and already there.
TEST(Fiber, WaitsForValuesAndErrors)
{
    io_thread io;
    std::thread::id io_id = io.thread.get_id();
    auto f = vorn::fiber(io.ioc.get_executor(), [&](vorn::fiber_ctx& ctx) {
        std::vector<std::string> log;
        // Runs fill on a new thread with a promise that lives in that thread's lambda. fill gets
        // it by reference and may set it, store an error in it or move it away.
        auto from_thread = [](auto fill) {
            vorn::promise<std::string> p;
            auto fut = p.get_future();
            std::thread([p = std::move(p), fill]() mutable { fill(p); }).detach();
            return fut;
        };
        log.push_back(ctx.await(from_thread([](auto& p) { p.set("value"); })));
        EXPECT_EQ(std::this_thread::get_id(), io_id);

        // Here the result is present before the wait begins, unlike the ones that come from a
        // thread.
        vorn::promise<std::string> ready;
        auto rf = ready.get_future();
        ready.set("ready");
        log.push_back(ctx.await(std::move(rf)));

        // Without an error_code argument, a stored code is thrown as std::system_error.
        try {
            ctx.await(from_thread(
                [](auto& p) { p.set_error(std::make_error_code(std::errc::connection_reset)); }));
            log.push_back("not thrown");
        } catch (const std::system_error& e) {
            log.push_back(e.code() == std::errc::connection_reset ? "code thrown" : "wrong code");
        }

        // Starts with an error in it, so that the check below shows a successful wait clearing ec
        // and not merely leaving it alone.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        log.push_back(ctx.await(from_thread([](auto& p) { p.set("cleared"); }), ec));
        EXPECT_FALSE(ec);
        // With ec given, a stored code goes there and the call returns a default-constructed
        // value, here the empty string.
        std::string empty = ctx.await(
            from_thread([](auto& p) { p.set_error(std::make_error_code(std::errc::timed_out)); }),
            ec);
        log.push_back(ec == std::errc::timed_out && empty.empty() ? "code stored" : "wrong");

        try {
            // Only error codes go into ec. A stored exception is thrown even when ec is passed.
            ctx.await(from_thread([](auto& p) {
                          // Handed over whole: the producer keeps no reference that it would
                          // drop later inside the uninstrumented C++ runtime.
                          auto e = std::make_exception_ptr(std::runtime_error("bad reply"));
                          p.set_error(std::move(e));
                      }),
                      ec);
        } catch (const std::runtime_error& e) {
            log.push_back(e.what());
        }
        try {
            // gone takes over the promise and is destroyed unset when fill returns, which breaks
            // it.
            ctx.await(from_thread([](auto& p) { auto gone = std::move(p); }));
        } catch (const vorn::broken_promise& e) {
            log.push_back(e.what());
        }
        EXPECT_EQ(std::this_thread::get_id(), io_id);
        return log;
    });
    auto r = result_of(std::move(f), io.ioc);
    ASSERT_TRUE(r) << what_of(r);
    // One entry for each step, in order. If one of the last two waits failed to throw, its entry
    // would be missing and the comparison would fail on the length.
    EXPECT_EQ(r.get(), (std::vector<std::string>{"value", "ready", "code thrown", "cleared",
                                                 "code stored", "bad reply", "broken promise"}));
}

// A queued marker runs only if the fiber gives its thread up, so it shows whether it suspended.
TEST(Fiber, ReadyFutureDoesNotSuspend)
{
    // No other thread runs this context, so everything happens inside ioc.run() below and the
    // order of events is fixed.
    asio::io_context ioc;
    std::vector<std::string> events;
    auto f = vorn::fiber(ioc.get_executor(), [&](vorn::fiber_ctx& ctx) {
        vorn::promise<int> ready;
        auto rf = ready.get_future();
        ready.set(1);
        // Queued before the wait on the ready future. Had that wait suspended, the loop would have
        // run the marker first and "marker" would come before "ready wait done".
        asio::post(ioc, [&] { events.push_back("marker"); });
        int v = ctx.await(std::move(rf));
        events.push_back("ready wait done");
        vorn::promise<int> later;
        auto lf = later.get_future();
        // Queued behind the marker. The fiber has to give up the thread for this to run, so the
        // marker is recorded before the second wait ends.
        asio::post(ioc, [&, p = std::move(later)]() mutable { p.set(2); });
        v += ctx.await(std::move(lf));
        events.push_back("later wait done");
        return v;
    });
    int got = 0;
    f.async_wait(ioc.get_executor(), [&](vorn::likely<int>&& r) { got = r.get(); });
    ioc.run();
    // 1 from the ready future plus 2 from the later one.
    EXPECT_EQ(got, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"ready wait done", "marker", "later wait done"}));
}

TEST(Fiber, ChangesBetweenTheIoThreadAndAThreadPool)
{
    io_thread io;
    asio::thread_pool pool(2);
    auto f = vorn::fiber(io.ioc.get_executor(), [&](vorn::fiber_ctx& ctx) {
        std::vector<bool> where;
        for (int i = 0; i < 3; ++i) {
            // Moves only the running function. ctx.get_executor() still names the io executor
            // afterwards, which is why the check against it is false on the pool.
            vorn::fiber_PRIV::change_executor(ctx, pool.get_executor());
            where.push_back(pool.get_executor().running_in_this_thread());
            where.push_back(ctx.get_executor().running_in_this_thread());
            // A wait resumes on the fiber's own io executor.
            vorn::promise<int> p;
            auto pf = p.get_future();
            asio::post(pool, [p = std::move(p)]() mutable { p.set(1); });
            ctx.await(std::move(pf));
            where.push_back(ctx.get_executor().running_in_this_thread());
            // Goes to the pool first, because after the wait the fiber is already on its io
            // executor and the change back would otherwise switch nothing.
            vorn::fiber_PRIV::change_executor(ctx, pool.get_executor());
            vorn::fiber_PRIV::change_executor(ctx, ctx.get_executor());
            where.push_back(ctx.get_executor().running_in_this_thread());
        }
        return where;
    });
    auto r = result_of(std::move(f), io.ioc);
    ASSERT_TRUE(r) << what_of(r);
    // Each round adds four entries: on the pool, not on the io thread, on the io thread after the
    // wait, and there again after the trip to the pool and back.
    for (std::size_t i = 0; i < r.get().size(); i += 4)
        EXPECT_EQ(std::vector<bool>(r.get().begin() + i, r.get().begin() + i + 4),
                  (std::vector<bool>{true, false, true, true}));
}

TEST(Fiber, ChangeToTheCurrentExecutorStaysAndSaysSo)
{
    ::setenv("VORN_DEBUG", "", 1);
    // Capturing has to begin before ioc.run(), since the message is written while the fiber runs.
    testing::internal::CaptureStderr();
    asio::io_context ioc;
    std::vector<std::string> events;
    asio::post(ioc, [&] {
        // Started on the io thread itself: the function runs at once, inside this call.
        auto f = vorn::fiber(ioc.get_executor(), [&](vorn::fiber_ctx& ctx) {
            events.push_back("fiber");
            asio::post(ioc, [&] { events.push_back("marker"); });
            vorn::fiber_PRIV::change_executor(ctx, ioc.get_executor());
            events.push_back("changed");
            return 0;
        });
        events.push_back("started");
    });
    ioc.run();
    std::string err = testing::internal::GetCapturedStderr();
    // "changed" before "marker" shows that the fiber kept its thread. "started" after both shows
    // that it ran to its end inside the call that created it.
    EXPECT_EQ(events, (std::vector<std::string>{"fiber", "changed", "started", "marker"}));
    EXPECT_NE(err.find("no thread switch"), std::string::npos) << err;
}

// Destroying the io_context while the fiber waits in its queue unwinds the fiber: destructors on
// its stack run, catch clauses of the fiber do not stop the unwinding, and the fiber's own
// future is broken.
TEST(Fiber, DiscardedWakeUpUnwindsTheFiber)
{
    // The two cases differ in what is queued when the context goes: the first start of the
    // function, or the wake-up from its wait.
    enum { in_change_executor, in_wait };
    for (int where : {in_change_executor, in_wait}) {
        SCOPED_TRACE(where == in_change_executor ? "start queued" : "wake-up queued");
        // A separate context, because the fiber's own is destroyed and the outcome still needs a
        // live one to be delivered on.
        asio::io_context results;
        std::optional<vorn::likely<int>> end;
        bool destroyed = false, after_wait = false, caught = false;
        // Sits on the fiber's stack, so its flag is set only if that stack is really unwound.
        struct sentinel {
            bool* flag;
            ~sentinel() { *flag = true; }
        };
        // The fiber's function holds a copy of this pointer. A count back at 1 shows that the
        // function object was destroyed, even if it never ran.
        auto captured = std::make_shared<int>(0);
        {
            vorn::promise<int> p;
            auto pf = p.get_future();
            auto ioc = std::make_unique<asio::io_context>();
            auto f = vorn::fiber(ioc->get_executor(), [&, captured](vorn::fiber_ctx& ctx) {
                sentinel s{&destroyed};
                try {
                    int v = ctx.await(std::move(pf));
                    after_wait = true;
                    return v;
                } catch (const std::exception&) {
                    caught = true;
                } catch (...) {
                    // Rethrown so that an unwinding that enters here carries on. Falling through
                    // would reach the return of -1 instead.
                    throw;
                }
                return -1;
            });
            f.async_wait(results.get_executor(),
                         [&](vorn::likely<int>&& r) { end = std::move(r); });
            if (where == in_wait) {
                ioc->poll(); // the fiber runs up to its wait
                EXPECT_FALSE(destroyed);
                p.set(1); // its wake-up is queued but never runs
            }
            // Destroys the queued handler unrun, with p still alive, so the broken promise seen at
            // the end is the fiber's own and not that of p.
            ioc.reset();
        }
        // Never started, the function has no stack objects yet; what it captured is freed.
        EXPECT_EQ(destroyed, where == in_wait);
        EXPECT_EQ(captured.use_count(), 1);
        EXPECT_FALSE(after_wait);
        EXPECT_FALSE(caught);
        // The outcome is only queued on this context until it runs, and end stays empty before
        // that.
        results.run();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(what_of(*end), "broken promise");
    }
}

// Many fibers on an io_context run by several threads wait for results that other threads
// produce, some before and some after the wait, and hop to a pool and back in between.
TEST(FiberStress, ManyFibersManyThreads)
{
    // The trace prints the seed when a check fails, so that the same random choices can be made
    // again.
    const unsigned seed = vorn::test::test_seed();
    SCOPED_TRACE(seed);
    constexpr int fibers = 64, waits = 40;
    asio::io_context ioc;
    asio::thread_pool producers(3), hops(2);
    std::vector<std::future<long>> sums;
    std::vector<std::unique_ptr<std::promise<long>>> outs;
    std::atomic<int> done{0};
    for (int i = 0; i < fibers; ++i) {
        // Each fiber has its own generator, so its choices do not depend on how the threads
        // interleave.
        unsigned fseed = seed + i;
        auto f = vorn::fiber(ioc.get_executor(), [&, fseed](vorn::fiber_ctx& ctx) {
            std::mt19937 rng(fseed);
            long sum = 0;
            for (int k = 0; k < waits; ++k) {
                vorn::promise<long> p;
                auto pf = p.get_future();
                // Four timings: set before the wait, set by a producer thread, the same after a
                // yield, and set by the fiber itself while it is on the other pool.
                switch (rng() % 4) {
                case 0:
                    p.set(k);
                    break;
                case 1:
                    asio::post(producers, [p = std::move(p), k]() mutable { p.set(k); });
                    break;
                case 2:
                    asio::post(producers, [p = std::move(p), k]() mutable {
                        std::this_thread::yield();
                        p.set(k);
                    });
                    break;
                default:
                    vorn::fiber_PRIV::change_executor(ctx, hops.get_executor());
                    p.set(k);
                    break;
                }
                sum += ctx.await(std::move(pf));
            }
            // Counted before the result is returned, so done is complete once all sums have
            // arrived.
            ++done;
            return sum;
        });
        auto out = std::make_unique<std::promise<long>>();
        sums.push_back(out->get_future());
        // The handler holds a bare pointer, and outs keeps the promise alive for it. An error
        // becomes -1, which no correct sum equals, so it shows up as a failed comparison.
        f.async_wait(ioc.get_executor(),
                     [o = out.get()](vorn::likely<long>&& r) { o->set_value(r ? r.get() : -1); });
        outs.push_back(std::move(out));
    }
    // Started only after the fibers are queued, because run() returns as soon as it finds no work.
    std::vector<std::thread> runners;
    for (int t = 0; t < 4; ++t)
        runners.emplace_back([&] { ioc.run(); });
    // Each fiber adds up 0 to 39 whichever timings it drew: 40 * 39 / 2 = 780.
    for (auto& s : sums)
        EXPECT_EQ(s.get(), long(waits) * (waits - 1) / 2);
    for (auto& t : runners)
        t.join();
    EXPECT_EQ(done.load(), fibers);
}

} // namespace
