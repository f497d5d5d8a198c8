// Downloader: one HTTPS transfer of 100 MB from a local server, against `curl -o /dev/null` of
// the same file from the same server; and a cache hit, against one memcpy of the file (a hit
// hands over the cached blocks without copying them).
#include "bench-run.hh"
#include "ratio-report.hh"
#include "vorn-test/http-test-server.hh"
#include "vorn/downloader.hh"

#include <cstring>
#include <future>
#include <memory>
#include <vector>

namespace {

// The cases share one lazily built fixture: a local server with a single file, and a counter that
// gives each timed transfer a URL of its own. Both vorn cases go through fetch(), which turns the
// asynchronous download into a blocking call, so the time measured runs from creating the
// downloader to having its stream buffer.
const std::size_t file_size = vorn::bench::sized<std::size_t>(100u << 20, 1u << 20);

struct fixture {
    fixture()
    {
        std::string bytes(file_size, '\0');
        // Varied bytes instead of a constant fill: i = 0 gives 0, i = 1 gives 324027, cut to its
        // low byte 187.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        vorn::test::write_file(server.root / "big.bin", bytes);
    }
    static fixture& get()
    {
        static fixture f;
        return f;
    }
    // The query changes only the URL; the file served is the same. Transfers increment the counter
    // first, so they start at 1 and round 0 stays free for the cache case.
    std::string url(int round) const
    {
        return server.base + "/big.bin?round=" + std::to_string(round);
    }

    vorn::test::test_server server;
    vorn::test::running_context rc;
    int round = 0;
};

// Downloads the URL and returns the number of bytes delivered.
std::size_t fetch(fixture& f, const std::string& url)
{
    vorn::downloader dl(f.rc.ctx.get_executor(), std::string(url));
    std::promise<int> done;
    // The handler has to run on another thread, as this one blocks on the future below.
    dl.async_wait([&done](std::error_code ec, int) { done.set_value(ec ? -1 : 0); });
    if (done.get_future().get() != 0)
        throw std::runtime_error("download failed");
    auto [sb, index] = dl.get();
    if (!sb)
        throw std::runtime_error("no data");
    // Seeking to the end gives the size without reading the bytes. A failed seek returns -1, which
    // becomes a huge size and so fails transfer_vorn's comparison.
    return static_cast<std::size_t>(sb->pubseekoff(0, std::ios::end, std::ios::in));
}

void transfer_vorn(benchmark::State& state)
{
    fixture& f = fixture::get();
    for (auto _ : state) {
        std::size_t n = fetch(f, f.url(++f.round));
        if (n != file_size)
            state.SkipWithError("short download");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void transfer_curl(benchmark::State& state)
{
    fixture& f = fixture::get();
    for (auto _ : state)
        vorn::test::tool_output("curl", {"-s", "--fail", "--cacert",
                                         vorn::test::test_certs::get().cert.string(), "-o",
                                         "/dev/null", f.url(++f.round)});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

void cache_hit_vorn(benchmark::State& state)
{
    fixture& f = fixture::get();
    std::string url = f.url(0);
    // Untimed first download, so that the loop finds the URL already cached.
    fetch(f, url);
    for (auto _ : state)
        benchmark::DoNotOptimize(fetch(f, url));
}

void cache_hit_memcpy(benchmark::State& state)
{
    // Filling both vectors touches their pages before the timing starts.
    std::vector<char> a(file_size, 1), b(file_size, 0);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), file_size);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
}

// Real time, because much of the work happens outside the benchmark's own thread.
BENCHMARK(transfer_curl)->Name("https_100MB/baseline")->Iterations(3)->UseRealTime();
BENCHMARK(transfer_vorn)->Name("https_100MB/vorn")->Iterations(3)->UseRealTime();
BENCHMARK(cache_hit_memcpy)->Name("cache_hit_100MB/baseline")->UseRealTime();
BENCHMARK(cache_hit_vorn)->Name("cache_hit_100MB/vorn")->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.8);
}
