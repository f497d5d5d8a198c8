// A promise -> continuation hop on an io_context, against a raw asio::post of a lambda measured
// in the same run. Each side runs a chain of hops on one thread; the counters give the time per
// hop of both and their ratio (goal: at most 2).
#include "bench-run.hh"
#include "vorn/future.hh"

#include <benchmark/benchmark.h>
#include <chrono>

namespace {

namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

const int hops = vorn::bench::sized(10000, 100);

struct post_hop {
    asio::io_context* ioc;
    int* left;
    void operator()() const
    {
        if (--*left > 0)
            asio::post(*ioc, *this);
    }
};

// Each link makes the next promise, attaches itself to its future and sets it, so the result
// either arrives after the continuation is attached (the usual order) or before it.
template <bool set_first>
struct future_hop {
    asio::io_context* ioc;
    int* left;
    void operator()(vorn::likely<int>&& r) const
    {
        if (--*left <= 0)
            return;
        vorn::promise<int> p;
        vorn::future<int> f = p.get_future();
        if (set_first)
            p.set(r.get() + 1);
        f.async_wait(ioc->get_executor(), *this);
        if (!set_first)
            p.set(r.get() + 1);
    }
};

double run_posts(asio::io_context& ioc)
{
    int left = hops;
    auto t0 = clock_type::now();
    asio::post(ioc, post_hop{&ioc, &left});
    ioc.run();
    ioc.restart();
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

template <bool set_first>
double run_futures(asio::io_context& ioc)
{
    int left = hops;
    auto t0 = clock_type::now();
    future_hop<set_first>{&ioc, &left}(vorn::likely<int>(0));
    ioc.run();
    ioc.restart();
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
}

template <bool set_first>
void BM_PromiseHop(benchmark::State& state)
{
    asio::io_context ioc;
    double base = 0, ours = 0;
    for (auto _ : state) {
        base += run_posts(ioc);
        ours += run_futures<set_first>(ioc);
    }
    const double n = double(state.iterations()) * hops;
    state.counters["raw_post_ns"] = base / n;
    state.counters["hop_ns"] = ours / n;
    state.counters["ratio"] = ours / base;
}

BENCHMARK_TEMPLATE(BM_PromiseHop, false)->Name("promise_hop/attach_then_set");
BENCHMARK_TEMPLATE(BM_PromiseHop, true)->Name("promise_hop/set_then_attach");

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run(argc, argv);
}
