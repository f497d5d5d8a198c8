// ctest-labels: tsan
#include "vorn-test/seed.hh"
#include "vorn/future.hh"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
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

// Counts live instances, to see that results and continuations are destroyed exactly once.
struct counted {
    static inline std::atomic<int> live{0};
    int v = 0;
    explicit counted(int x) : v(x) { ++live; }
    counted(const counted& o) : v(o.v) { ++live; }
    counted(counted&& o) noexcept : v(o.v) { ++live; }
    ~counted() { --live; }
};

std::string what_of(const vorn::likely<int>& r)
{
    try {
        (void)r.error();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Future, ContinuationIsQueuedWhetherTheResultCameFirstOrLast)
{
    for (bool set_first : {true, false}) {
        SCOPED_TRACE(set_first ? "set before attach" : "set after attach");
        asio::io_context ioc;
        vorn::promise<int> p;
        vorn::future<int> f = p.get_future();
        int calls = 0, got = 0;
        if (set_first)
            p.set(41);
        f.async_wait(ioc.get_executor(), [&](vorn::likely<int>&& r) {
            ++calls;
            got = r.get();
            EXPECT_TRUE(ioc.get_executor().running_in_this_thread());
        });
        EXPECT_FALSE(f.valid());
        if (!set_first)
            p.set(41);
        EXPECT_FALSE(p.valid());
        EXPECT_EQ(calls, 0) << "ran inside set or async_wait";
        ioc.run();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(got, 41);
    }
}

// Inside a handler of the same io_context an executor may run work at once; continuations must
// still be queued.
TEST(Future, ContinuationIsQueuedEvenFromItsOwnExecutorsThread)
{
    for (bool set_first : {true, false}) {
        SCOPED_TRACE(set_first ? "set before attach" : "set after attach");
        asio::io_context ioc;
        std::vector<std::string> events;
        asio::post(ioc, [&] {
            vorn::promise<int> p;
            vorn::future<int> f = p.get_future();
            if (set_first)
                p.set(1);
            f.async_wait(asio::any_io_executor(ioc.get_executor()),
                         [&](vorn::likely<int>&&) { events.push_back("continuation"); });
            if (!set_first)
                p.set(1);
            events.push_back("handler done");
        });
        ioc.run();
        EXPECT_EQ(events, (std::vector<std::string>{"handler done", "continuation"}));
    }
}

// Set from another thread or from one of the pool's own jobs, the result reaches the
// continuation on the pool, and the pool's work ends with it (join returns).
TEST(Future, ContinuationRunsOnItsExecutorsThread)
{
    for (bool from_pool : {false, true}) {
        SCOPED_TRACE(from_pool ? "set inside the pool" : "set outside");
        asio::thread_pool pool(1);
        std::thread::id pool_thread;
        asio::post(pool, [&] { pool_thread = std::this_thread::get_id(); });
        vorn::promise<std::string> p;
        std::thread::id ran_on;
        std::string got;
        p.get_future().async_wait(asio::any_io_executor(pool.get_executor()),
                                  [&](vorn::likely<std::string>&& r) {
                                      ran_on = std::this_thread::get_id();
                                      got = std::move(r).get();
                                  });
        if (from_pool)
            asio::post(pool, [&p] { p.set("hop"); });
        else
            p.set("hop");
        pool.join();
        EXPECT_EQ(ran_on, pool_thread);
        EXPECT_EQ(got, "hop");
    }
}

TEST(Future, ErrorsReachTheContinuation)
{
    asio::io_context ioc;
    std::vector<vorn::likely<int>> seen;
    auto keep = [&](vorn::likely<int>&& r) { seen.push_back(std::move(r)); };

    vorn::promise<int> with_code;
    with_code.get_future().async_wait(ioc.get_executor(), keep);
    with_code.set_error(std::make_error_code(std::errc::connection_refused));

    vorn::promise<int> with_exception;
    with_exception.get_future().async_wait(ioc.get_executor(), keep);
    with_exception.set_error(std::make_exception_ptr(std::runtime_error("no model")));

    {
        vorn::promise<int> abandoned;
        abandoned.get_future().async_wait(ioc.get_executor(), keep);
    }
    vorn::promise<int> replaced;
    replaced.get_future().async_wait(ioc.get_executor(), keep);
    replaced = vorn::promise<int>();

    ioc.run();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].error(), std::errc::connection_refused);
    EXPECT_EQ(what_of(seen[1]), "no model");
    EXPECT_EQ(what_of(seen[2]), "broken promise");
    EXPECT_THROW((void)seen[2].error(), vorn::broken_promise);
    EXPECT_EQ(what_of(seen[3]), "broken promise");
}

// post_job runs its job on the given executor and hands back what it gave or threw; a job that
// runs out of memory reports it or breaks the promise, as asked; a job never run breaks it.
TEST(Future, PostJobFillsItsPromiseFromThePool)
{
    asio::thread_pool pool(2);
    asio::io_context ioc;
    std::vector<std::string> seen(5);
    auto keep = [&](std::size_t i) {
        return
            [&, i](vorn::likely<int>&& r) { seen[i] = r ? std::to_string(r.get()) : what_of(r); };
    };
    const auto caller = std::this_thread::get_id();
    vorn::post_job<int>(pool.get_executor(), [&] {
        return std::this_thread::get_id() == caller ? -1 : 7;
    }).async_wait(ioc.get_executor(), keep(0));
    vorn::post_job<int>(pool.get_executor(), []() -> int {
        throw std::runtime_error("no model");
    }).async_wait(ioc.get_executor(), keep(1));
    vorn::post_job<int>(pool.get_executor(), []() -> int {
        throw std::bad_alloc();
    }).async_wait(ioc.get_executor(), keep(2));
    vorn::post_job<int>(
        pool.get_executor(), []() -> int { throw std::bad_alloc(); },
        vorn::on_out_of_memory::break_promise)
        .async_wait(ioc.get_executor(), keep(3));
    {
        asio::io_context never_run;
        vorn::post_job<int>(never_run.get_executor(), [] {
            return 1;
        }).async_wait(ioc.get_executor(), keep(4));
    }
    ioc.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"7", "no model", "std::bad_alloc", "broken promise",
                                              "broken promise"}));
}

TEST(Future, SecondGetFutureThrowsAndTheFirstStaysValid)
{
    asio::io_context ioc;
    vorn::promise<int> p;
    vorn::future<int> first = p.get_future();
    try {
        (void)p.get_future();
        ADD_FAILURE() << "no exception";
    } catch (const vorn::already_retrieved& e) {
        EXPECT_STREQ(e.what(), "already retrieved");
    }
    int got = 0;
    first.async_wait(ioc.get_executor(), [&](vorn::likely<int>&& r) { got = r.get(); });
    p.set(3);
    ioc.run();
    EXPECT_EQ(got, 3);
}

TEST(Future, StateAndResultAreFreedWhicheverSideGoesLast)
{
    ASSERT_EQ(counted::live, 0);
    {
        // Future dropped first, then the promise set: the result goes with the promise.
        vorn::promise<counted> p;
        {
            vorn::future<counted> f = p.get_future();
        }
        p.set(counted(1));
    }
    EXPECT_EQ(counted::live, 0);
    {
        // Promise set first, then the future dropped without a continuation.
        vorn::promise<counted> p;
        vorn::future<counted> f = p.get_future();
        p.set(counted(2));
        EXPECT_EQ(counted::live, 1);
    }
    EXPECT_EQ(counted::live, 0);
    {
        // The continuation moves the value out; the moved-from result dies with the state.
        asio::io_context ioc;
        vorn::promise<counted> p;
        std::optional<counted> kept;
        p.get_future().async_wait(ioc.get_executor(), [&](vorn::likely<counted>&& r) {
            kept.emplace(std::move(r).get());
        });
        p.set(counted(3));
        ioc.run();
        EXPECT_EQ(counted::live, 1);
        EXPECT_EQ(kept->v, 3);
    }
    EXPECT_EQ(counted::live, 0);
}

TEST(Future, ExceptionFromTheContinuationLeavesRun)
{
    asio::io_context ioc;
    vorn::promise<int> p;
    p.get_future().async_wait(ioc.get_executor(), [](vorn::likely<int>&&) {
        throw std::runtime_error("in continuation");
    });
    p.set(1);
    EXPECT_THROW(ioc.run(), std::runtime_error);
}

// Each link owns the promise of the next one, as the client calls chain their steps.
TEST(Future, ChainsPassResultsAlong)
{
    asio::io_context ioc;
    std::optional<vorn::likely<int>> last;
    vorn::promise<int> head;
    vorn::future<int> f = head.get_future();
    for (int i = 0; i < 50; ++i) {
        vorn::promise<int> next;
        vorn::future<int> nf = next.get_future();
        f.async_wait(ioc.get_executor(),
                     [n = std::move(next)](vorn::likely<int>&& r) mutable { n.set(r.get() + 1); });
        f = std::move(nf);
    }
    f.async_wait(ioc.get_executor(), [&](vorn::likely<int>&& r) { last = std::move(r); });
    head.set(0);
    ioc.run();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(last->get(), 50);
}

// A continuation whose context shut down is dropped unrun; a promise it owns is broken, which is
// how the rest of the chain, on another context, learns of it.
TEST(Future, ContinuationOfAShutDownContextIsDroppedAndBreaksTheChain)
{
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "already queued when the context went" : "result came afterwards");
        ASSERT_EQ(counted::live, 0);
        asio::io_context other;
        std::optional<vorn::likely<int>> end;
        vorn::promise<int> p;
        bool ran = false;
        {
            asio::io_context dying;
            vorn::promise<int> next;
            next.get_future().async_wait(other.get_executor(),
                                         [&](vorn::likely<int>&& r) { end = std::move(r); });
            p.get_future().async_wait(
                dying.get_executor(),
                [&, n = std::move(next), c = counted(0)](vorn::likely<int>&& r) mutable {
                    ran = true;
                    n.set(r.get());
                });
            if (queued)
                p.set(5);
            EXPECT_EQ(counted::live, 1);
        }
        if (!queued) {
            EXPECT_EQ(counted::live, 1) << "the pending continuation lives until its result comes";
            p.set(5);
        }
        EXPECT_FALSE(ran);
        EXPECT_EQ(counted::live, 0);
        other.run();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(what_of(*end), "broken promise");
    }
}

// A continuation whose io_context is gone stays dropped when its result is set from inside the
// run loop of a new io_context made in the old one's place: it is neither queued there nor on
// the old one, and hears that its context closed.
TEST(Future, ContinuationOfAGoneContextIsNotQueuedOnItsSuccessor)
{
    struct continuation {
        bool* ran;
        bool* closed;
        void operator()(vorn::likely<int>&&) const { *ran = true; }
        void context_closed() const { *closed = true; }
    };
    std::optional<asio::io_context> ioc(std::in_place);
    const asio::io_context* const old_address = &*ioc;
    vorn::promise<int> p;
    bool ran = false, closed = false;
    p.get_future().async_wait(ioc->get_executor(), continuation{&ran, &closed});
    ioc.reset();
    ioc.emplace();
    ASSERT_EQ(&*ioc, old_address);
    vorn::promise<int> q;
    int got = 0;
    q.get_future().async_wait(ioc->get_executor(), [&](vorn::likely<int>&& r) { got = r.get(); });
    asio::post(*ioc, [&] {
        p.set(1);
        q.set(2);
    });
    ioc->run();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, 2);
}

// A continuation too large to be kept inside the shared state runs, or is dropped with its
// context, and is freed like a small one, whichever side comes first.
TEST(Future, LargeContinuationRunsOrIsDroppedAndIsFreed)
{
    for (bool set_first : {true, false}) {
        for (bool shut_down : {false, true}) {
            SCOPED_TRACE(std::string(set_first ? "set first" : "attached first") +
                         (shut_down ? ", context shut down" : ""));
            ASSERT_EQ(counted::live, 0);
            vorn::promise<int> p;
            vorn::future<int> f = p.get_future();
            int got = 0;
            {
                asio::io_context ioc;
                std::array<char, 512> bulk{};
                bulk[511] = 7;
                if (set_first)
                    p.set(5);
                f.async_wait(ioc.get_executor(),
                             [&got, bulk, c = counted(0)](vorn::likely<int>&& r) {
                                 got = r.get() + bulk[511];
                             });
                if (!set_first && !shut_down)
                    p.set(5);
                EXPECT_EQ(counted::live, 1);
                if (!shut_down)
                    ioc.run();
            }
            if (!set_first && shut_down)
                p.set(5);
            EXPECT_EQ(got, shut_down ? 0 : 12);
            EXPECT_EQ(counted::live, 0);
        }
    }
}

// A pending continuation keeps its io_context's run loop alive until its result arrives.
TEST(Future, PendingContinuationKeepsRunGoing)
{
    asio::io_context ioc;
    vorn::promise<int> p;
    int got = 0;
    p.get_future().async_wait(ioc.get_executor(), [&](vorn::likely<int>&& r) { got = r.get(); });
    ioc.poll();
    EXPECT_FALSE(ioc.stopped());
    std::thread producer([&] { p.set(9); });
    ioc.run(); // returns only once the continuation has run
    producer.join();
    EXPECT_EQ(got, 9);
}

// The work a pending continuation keeps on its context is counted right wherever it is attached
// and wherever its result is set: run() returns once the continuation has run, not before, and
// no work is left over. Both kinds of io_context queue differently
// from inside their own handlers.
TEST(Future, PendingWorkEndsWithTheContinuation)
{
    enum class setter { same_handler, later_handler, other_thread, broken_later };
    const std::array<const char*, 4> names{"same handler", "later handler", "other thread",
                                           "broken in a later handler"};
    for (int hint : {BOOST_ASIO_CONCURRENCY_HINT_DEFAULT, 1})
        for (bool attach_inside : {false, true})
            for (setter set_at : {setter::same_handler, setter::later_handler, setter::other_thread,
                                  setter::broken_later}) {
                if (!attach_inside && set_at == setter::same_handler)
                    continue;
                SCOPED_TRACE(std::string(hint == 1 ? "one thread, " : "default, ") +
                             (attach_inside ? "attached in a handler, " : "attached outside, ") +
                             names[static_cast<int>(set_at)]);
                asio::io_context ioc(hint);
                std::optional<vorn::promise<int>> p(std::in_place);
                vorn::future<int> f = p->get_future();
                int calls = 0;
                std::string got;
                std::thread producer;
                auto set = [&] {
                    if (set_at == setter::broken_later)
                        p.reset();
                    else
                        p->set(7);
                };
                auto attach = [&] {
                    f.async_wait(ioc.get_executor(), [&](vorn::likely<int>&& r) {
                        ++calls;
                        got = r ? std::to_string(r.get()) : what_of(r);
                    });
                    if (set_at == setter::same_handler)
                        set();
                    else if (set_at == setter::other_thread)
                        producer = std::thread([&] {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            set();
                        });
                    else
                        asio::post(ioc, set);
                };
                if (attach_inside)
                    asio::post(ioc, attach);
                else
                    attach();
                // Returns early once no work is left; work left over keeps it to the end.
                ioc.run_for(std::chrono::seconds(2));
                if (producer.joinable())
                    producer.join();
                EXPECT_TRUE(ioc.stopped()) << "work left over";
                EXPECT_EQ(calls, 1);
                EXPECT_EQ(got, set_at == setter::broken_later ? "broken promise" : "7");
            }
}

// On a pool the continuation may be attached on one of its threads and set on another.
TEST(Future, PendingWorkOnAPoolEndsWithTheContinuation)
{
    asio::thread_pool pool(2);
    std::atomic<int> calls{0};
    for (int i = 0; i < 200; ++i)
        asio::post(pool, [&] {
            auto p = std::make_shared<vorn::promise<int>>();
            p->get_future().async_wait(pool.get_executor(),
                                       [&](vorn::likely<int>&& r) { calls += r.get(); });
            asio::post(pool, [p] { p->set(1); });
        });
    pool.join(); // returns only once every continuation has run
    EXPECT_EQ(calls.load(), 200);
}

// Producers and consumers race on many pairs at once: every continuation runs exactly once,
// with its own value, whatever the order.
TEST(FutureStress, ManyThreadsSetAndAttachAtOnce)
{
    const unsigned seed = vorn::test::test_seed();
    SCOPED_TRACE(seed);
    constexpr int n = 4000, producers = 3, consumers = 3;
    asio::thread_pool pool(3);
    std::vector<vorn::promise<int>> ps(n);
    std::vector<vorn::future<int>> fs;
    for (auto& p : ps)
        fs.push_back(p.get_future());
    std::vector<std::atomic<int>> runs(n);
    std::atomic<long> sum{0};
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i)
        order[i] = i;
    std::mt19937 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
        threads.emplace_back([&, t] {
            for (int k = t; k < n; k += producers)
                ps[order[k]].set(order[k]);
        });
    for (int t = 0; t < consumers; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < n; i += consumers)
                fs[i].async_wait(pool.get_executor(), [&, i](vorn::likely<int>&& r) {
                    runs[i].fetch_add(1);
                    EXPECT_EQ(r.get(), i);
                    sum += r.get();
                });
        });
    for (auto& th : threads)
        th.join();
    pool.join();
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(runs[i].load(), 1) << "pair " << i;
    EXPECT_EQ(sum.load(), long(n) * (n - 1) / 2);
}

// Results arrive while their context is being destroyed: each continuation either runs or is
// dropped, exactly once, and nothing touches the context after it is gone.
TEST(FutureStress, ResultsRaceTheContextsShutdown)
{
    const unsigned seed = vorn::test::test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int round = 0; round < 20; ++round) {
        constexpr int n = 300;
        std::vector<vorn::promise<int>> ps(n);
        std::atomic<int> ran{0}, gone{0};
        struct witness {
            std::atomic<int>* gone;
            explicit witness(std::atomic<int>* g) : gone(g) {}
            witness(witness&& o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
            ~witness()
            {
                if (gone)
                    gone->fetch_add(1);
            }
        };
        auto pool = std::make_unique<asio::thread_pool>(2);
        for (auto& p : ps)
            p.get_future().async_wait(pool->get_executor(),
                                      [&ran, w = witness(&gone)](vorn::likely<int>&&) { ++ran; });
        const int split = std::uniform_int_distribution<int>(0, n)(rng);
        std::thread producer([&] {
            for (int i = 0; i < n; ++i)
                ps[i].set(i);
        });
        for (int i = 0; i < split; ++i)
            std::this_thread::yield();
        pool->stop();
        pool.reset();
        producer.join();
        EXPECT_EQ(gone.load(), n) << "round " << round;
        EXPECT_LE(ran.load(), n);
    }
}

} // namespace
