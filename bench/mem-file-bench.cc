// Memory file: append a buffer and read it back, against one memcpy of the same size.
#include "bench-run.hh"
#include "ratio-report.hh"
#include "vorn/mem-file.hh"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Measures how fast one block of bytes goes through a memory file, beside two plain copies of it.
// Each case builds its buffers before the timed loop and reports state.range(0) bytes per round,
// so the rates can be compared. The memory file case fills a writable file through map_tail and
// commit, moves it into a readable one, then maps that piece by piece into dst.
struct buffers {
    explicit buffers(std::size_t n) : size(n), src(new char[n]), dst(new char[n])
    {
        // 131 is odd, so each run of 256 bytes holds every byte value once; i = 2 gives 262,
        // stored as 6. The writes also touch the source pages before timing starts.
        for (std::size_t i = 0; i < n; ++i)
            src[i] = static_cast<char>(i * 131);
        std::memset(dst.get(), 0, n); // touched, so the baseline pays no page faults
    }
    std::size_t size;
    std::unique_ptr<char[]> src, dst;
};

void baseline(benchmark::State& state)
{
    buffers b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::memcpy(b.dst.get(), b.src.get(), b.size);
        benchmark::DoNotOptimize(b.dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size));
}

// The same copy into memory freshly allocated for each round, as a new memory file's blocks are:
// it pays the page faults that the pre-touched baseline does not.
void baseline_fresh(benchmark::State& state)
{
    buffers b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // new char[] leaves the bytes unwritten, so the memcpy is the first to touch them.
        // make_unique would zero them first.
        std::unique_ptr<char[]> dst(new char[b.size]);
        std::memcpy(dst.get(), b.src.get(), b.size);
        benchmark::DoNotOptimize(dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size));
}

void vorn_mem_file(benchmark::State& state)
{
    buffers b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        vorn::mutable_mem_file out(false);
        std::size_t pos = 0;
        while (pos < b.size) {
            auto tail = out.map_tail();
            // The tail may be longer or shorter than what is left. It must not be empty, or pos
            // would stand still.
            std::size_t n = std::min(tail.size(), b.size - pos);
            std::memcpy(tail.data(), b.src.get() + pos, n);
            out.commit(n);
            pos += n;
        }
        vorn::mem_file file(std::move(out));
        std::uint64_t off = 0;
        // off is both the place in the file and the place in dst; an empty piece marks the end.
        for (auto piece = file.map(0); !piece.empty(); piece = file.map(off)) {
            std::memcpy(b.dst.get() + off, piece.data(), piece.size());
            off += piece.size();
        }
        benchmark::DoNotOptimize(b.dst.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size));
}

constexpr std::int64_t MiB = 1 << 20;
const std::int64_t GiB = vorn::bench::sized(std::int64_t{1} << 30, 4 * MiB);

BENCHMARK(baseline)->Name("append_read_1MiB/baseline")->Arg(MiB);
BENCHMARK(baseline_fresh)->Name("append_read_1MiB/baseline-fresh-memory")->Arg(MiB);
BENCHMARK(vorn_mem_file)->Name("append_read_1MiB/vorn")->Arg(MiB);
BENCHMARK(baseline)->Name("append_read_1GiB/baseline")->Arg(GiB)->Iterations(3);
BENCHMARK(baseline_fresh)->Name("append_read_1GiB/baseline-fresh-memory")->Arg(GiB)->Iterations(3);
BENCHMARK(vorn_mem_file)->Name("append_read_1GiB/vorn")->Arg(GiB)->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
