// A fiber's wait for a future, against a raw Boost.Context resume pair (into a continuation
// and back) measured in the same run: once for a future that is already ready, once for one
// fulfilled from another thread. The counters give both times and their ratio.
#include "bench-run.hh"
#include "vorn/fiber.hh"

#include <benchmark/benchmark.h>
#include <boost/context/continuation.hpp>
#include <chrono>

namespace {

namespace asio = boost::asio;
namespace ctx = boost::context;
using clock_type = std::chrono::steady_clock;

// Time of n raw resume pairs.
double resume_pairs(int n)
{
    ctx::continuation c = ctx::callcc([](ctx::continuation&& back) {
        for (;;)
            back = std::move(back).resume();
        return std::move(back);
    });
    auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i)
        c = std::move(c).resume();
    double t = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
    benchmark::DoNotOptimize(c);
    return t; // c is unwound here
}

// Time of n waits inside one fiber, measured inside the fiber.
template <bool remote>
double fiber_waits(int n)
{
    asio::io_context ioc;
    asio::thread_pool producer(1);
    double t = 0;
    auto f = vorn::fiber(ioc.get_executor(), [&](vorn::fiber_ctx& fc) {
        long sum = 0;
        auto t0 = clock_type::now();
        for (int i = 0; i < n; ++i) {
            vorn::promise<int> p;
            vorn::future<int> pf = p.get_future();
            if (remote)
                asio::post(producer, [p = std::move(p), i]() mutable { p.set(i); });
            else
                p.set(i);
            sum += fc.await(std::move(pf));
        }
        t = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
        return sum;
    });
    ioc.run();
    producer.join();
    return t;
}

template <bool remote>
void BM_FiberWait(benchmark::State& state)
{
    const int n = remote ? vorn::bench::sized(2000, 20) : vorn::bench::sized(100000, 1000);
    double base = 0, ours = 0;
    for (auto _ : state) {
        base += resume_pairs(n);
        ours += fiber_waits<remote>(n);
    }
    const double waits = double(state.iterations()) * n;
    state.counters["resume_pair_ns"] = base / waits;
    state.counters["wait_ns"] = ours / waits;
    state.counters["ratio"] = ours / base;
}

BENCHMARK_TEMPLATE(BM_FiberWait, false)->Name("fiber_wait/ready_future");
BENCHMARK_TEMPLATE(BM_FiberWait, true)->Name("fiber_wait/other_thread");

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
