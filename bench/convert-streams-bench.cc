// The converter's memory-file text streams and tile cache: 64-KiB reads and writes against
// memcpy, getline over a 1-MB list against std::istringstream, and the cache from three threads
// against an unordered_map under a mutex.
#include "bench-run.hh"
#include "convert/cache-helper.hh"
#include "convert/mem-str.hh"
#include "ratio-report.hh"
#include "vorn-test/mem-file-util.hh"

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace {

using vorn::convert::cache_helper;
using vorn::convert::mem_file_in;
using vorn::convert::mem_file_out;

// Reads, writes and both memcpy loops share this step. 32 MiB is 512 chunks and 1 MiB is 16, so
// with either size a pass ends on a full chunk.
constexpr std::size_t chunk = 65536;

std::size_t file_bytes()
{
    return vorn::bench::sized<std::size_t>(32u << 20, 1u << 20);
}

// Built on the first call and then shared. Callers fetch it before their timed loop, so making the
// bytes isn't measured.
const std::string& file_text()
{
    static const std::string s = vorn::test::random_bytes(file_bytes(), 7);
    return s;
}

void read_vorn(benchmark::State& state)
{
    const vorn::mem_file file = vorn::test::make_mem_file(file_text(), false);
    std::vector<char> buf(chunk);
    for (auto _ : state) {
        mem_file_in in(file);
        std::size_t total = 0;
        // A read that runs into the end of the file fails, yet gcount() still holds the bytes it
        // got, so the second test keeps a short last piece. The read after that gets nothing and
        // ends the loop.
        while (in.read(buf.data(), chunk) || in.gcount() > 0)
            total += static_cast<std::size_t>(in.gcount());
        if (total != file_bytes())
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void read_baseline(benchmark::State& state)
{
    const std::string& src = file_text();
    std::vector<char> buf(chunk);
    for (auto _ : state) {
        for (std::size_t off = 0; off < src.size(); off += chunk) {
            std::memcpy(buf.data(), src.data() + off, std::min(chunk, src.size() - off));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void write_vorn(benchmark::State& state)
{
    const std::string& src = file_text();
    for (auto _ : state) {
        mem_file_out out;
        for (std::size_t off = 0; off < src.size(); off += chunk)
            out.write(src.data() + off,
                      static_cast<std::streamsize>(std::min(chunk, src.size() - off)));
        // The size is taken from the finished file, so bytes lost between the stream and the file
        // would show here. Taking the file is part of the measured time.
        auto file = out.take("failed");
        if (file.size() != src.size())
            state.SkipWithError("short write");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

// memcpy into freshly allocated 64-KiB pieces, as a growing file takes new blocks.
void write_baseline(benchmark::State& state)
{
    const std::string& src = file_text();
    for (auto _ : state) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t off = 0; off < src.size(); off += chunk) {
            // Left uninitialised, so that the baseline pays for allocation and copy but not for
            // zeroing. The blocks are freed at the end of each iteration, inside the timing.
            blocks.push_back(std::make_unique_for_overwrite<char[]>(chunk));
            std::memcpy(blocks.back().get(), src.data() + off, std::min(chunk, src.size() - off));
        }
        benchmark::DoNotOptimize(blocks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

const std::string& list_text()
{
    static const std::string s = [] {
        std::string t;
        // The loop stops after the line that reaches 1 MiB, so the text always ends in a newline.
        // Lines take 24 to 28 bytes, which gives about 37,800 of them.
        for (int i = 0; t.size() < (1u << 20); ++i)
            t += "/data/stack/slice-" + std::to_string(i) + ".tif\n";
        return t;
    }();
    return s;
}

void getline_vorn(benchmark::State& state)
{
    const vorn::mem_file file = vorn::test::make_mem_file(list_text(), false);
    for (auto _ : state) {
        mem_file_in in(file);
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line))
            n += line.size();
        benchmark::DoNotOptimize(n);
    }
}

void getline_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        // The string stream copies the whole list when it is constructed, and this happens in
        // every iteration, inside the timing.
        std::istringstream in(list_text());
        std::string line;
        std::size_t n = 0;
        while (std::getline(in, line))
            n += line.size();
        benchmark::DoNotOptimize(n);
    }
}

constexpr std::uint32_t tiles = 256, tile_bytes = 4096, lookups = 20000;

// Three threads, each over its own slice, find a tile or make and put it.
template <class Cache>
void three_threads(Cache& cache)
{
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 3; ++t)
        threads.emplace_back([&cache, t] {
            std::uint32_t x = t;
            for (std::uint32_t i = 0; i < lookups; ++i) {
                // Unsigned wrap-around doesn't disturb the remainder, as 256 divides 2^32. With
                // this odd increment and a multiplier that leaves 1 modulo 4, the sequence visits
                // all 256 values before repeating: from 0 it goes to 57, then 126. So a thread
                // asks for every tile in its first 256 lookups, and the other 19,744 ask for tiles
                // it has already put.
                x = (x * 1103515245u + 12345u) % tiles;
                // The thread's number serves as z, so no two threads ask for the same tile. Tiles
                // are 64 wide, hence the step of 64 in x.
                cache.find_or_put(t, x * 64);
            }
        });
    for (auto& th : threads)
        th.join();
}

struct vorn_cache {
    // 256 × 4096 × 3 bytes is 3 MiB, the pixels of all 768 tiles. A smaller budget could push
    // tiles out and fail the count in cache_vorn.
    cache_helper c{std::uint64_t{tiles} * tile_bytes * 3};
    void find_or_put(std::uint32_t z, std::uint32_t x)
    {
        // The lookup and the put are separate calls. Nothing can slip in between for the same
        // tile, because each z belongs to one thread. The 64 × 64 × 1 bytes make up tile_bytes.
        if (!c.get(z, x, 0))
            c.put<unsigned char>(z, x, 0, 64, 64, 1,
                                 std::make_unique_for_overwrite<unsigned char[]>(tile_bytes));
    }
};

struct map_cache {
    std::mutex m;
    std::unordered_map<std::uint64_t, std::shared_ptr<std::vector<unsigned char>>> map;
    void find_or_put(std::uint32_t z, std::uint32_t x)
    {
        // z fills the upper 32 bits and x the lower, so different pairs can't collide: z = 1, x =
        // 64 gives 0x100000040.
        std::uint64_t key = (std::uint64_t{z} << 32) | x;
        {
            std::lock_guard lock(m);
            if (map.count(key))
                return;
        }
        // Made with the mutex released, so that an allocation doesn't hold up the other threads.
        // If two threads did race for one key, emplace would keep the first tile and drop the
        // second.
        auto v = std::make_shared<std::vector<unsigned char>>(tile_bytes);
        std::lock_guard lock(m);
        map.emplace(key, std::move(v));
    }
};

void cache_vorn(benchmark::State& state)
{
    for (auto _ : state) {
        // A new cache for each iteration, otherwise only the first would have misses to fill.
        // Starting and joining the three threads is timed on both sides.
        vorn_cache c;
        three_threads(c);
        // Holds only if every thread reached all its 256 tiles and none was evicted: 3 × 256 =
        // 768.
        if (c.c.count() != 3 * tiles)
            state.SkipWithError("tiles missing");
    }
}

void cache_baseline(benchmark::State& state)
{
    for (auto _ : state) {
        map_cache c;
        three_threads(c);
        benchmark::DoNotOptimize(c.map.size());
    }
}

// The initialiser runs before main, so the cases are registered by the time the benchmarks start;
// the value itself is not used. Real time matters for the cache cases, whose work is done on
// threads other than the one being timed.
const int registered = [] {
    using fn = void (*)(benchmark::State&);
    const std::pair<const char*, fn> cases[] = {
        {"read64k/vorn", read_vorn},    {"read64k/baseline", read_baseline},
        {"write64k/vorn", write_vorn},  {"write64k/baseline", write_baseline},
        {"getline/vorn", getline_vorn}, {"getline/baseline", getline_baseline},
        {"cache3/vorn", cache_vorn},    {"cache3/baseline", cache_baseline},
    };
    for (const auto& [name, f] : cases)
        benchmark::RegisterBenchmark(name, f)->Unit(benchmark::kMicrosecond)->UseRealTime();
    return 0;
}();

} // namespace

int main(int argc, char** argv)
{
    // The keys are spelled like the part of the registered names before the slash, so renaming a
    // case means changing it here too.
    return vorn::bench::run_with_ratios(argc, argv, 0.5, {{"getline", 1.0}, {"cache3", 0.8}});
}
