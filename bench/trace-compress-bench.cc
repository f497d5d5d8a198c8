// Compression of one float patch into a gzip member against one raw deflate call of the same
// 147,456 bytes with the same parameters (the goal: at least 0.9 of its speed).
#include "bench-run.hh"
#include "ratio-report.hh"
#include "trace/samples.hh"

#include <cmath>
#include <stdexcept>
#include <vector>
#include <zlib.h>

namespace {

using namespace vorn::trace;

// Filled on the first call and shared, so both sides compress the same floats. The inner cast to
// int drops the fraction before the division, so each value is a whole number of 65535ths; the
// first is 1000 / 65535.
const std::vector<float>& patch()
{
    static const std::vector<float> p = [] {
        std::vector<float> v(patch_floats);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(
                static_cast<int>(1000 + 400 * std::sin(i * 0.01) + (i * 2654435761u >> 24)) /
                65535.0);
        return v;
    }();
    return p;
}

void BM_Compress(benchmark::State& state)
{
    std::size_t out = 0;
    for (auto _ : state) {
        auto bytes = compress_floats(patch().data(), patch_bytes);
        out = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    // Checked outside the timed loop: the patch is compressed once more and unpacked, and the
    // floats must come back exactly equal, since the compression has to be lossless.
    Sample s{compress_floats(patch().data(), patch_bytes), 0};
    std::vector<float> back(patch_floats);
    if (!decompress_floats(back.data(), patch_bytes, s) || back != patch())
        state.SkipWithError("the patch does not survive compression");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * patch_bytes));
    // Compressed size over raw size, so a smaller number means better compression.
    state.counters["ratio"] = static_cast<double>(out) / patch_bytes;
}

void BM_RawDeflate(benchmark::State& state)
{
    std::vector<unsigned char> out(deflateBound(nullptr, patch_bytes) + 64);
    for (auto _ : state) {
        z_stream z{};
        // Window bits of 31 are 15 for the largest window plus 16 for a gzip wrapper, so this side
        // produces a gzip member too.
        if (deflateInit2(&z, 5, Z_DEFLATED, 31, 9, Z_FILTERED) != Z_OK)
            throw std::runtime_error("deflateInit2");
        out.resize(deflateBound(&z, patch_bytes));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<float*>(patch().data()));
        z.avail_in = patch_bytes;
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // The output buffer has the size deflateBound gives for this stream, so a single call can
        // finish; anything but Z_STREAM_END is a failure.
        if (deflate(&z, Z_FINISH) != Z_STREAM_END)
            throw std::runtime_error("deflate");
        // Frees the state that deflateInit2 allocated. Both calls are inside the loop, so their
        // cost counts for each patch.
        deflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * patch_bytes));
}

BENCHMARK(BM_Compress)->Name("compress/vorn");
BENCHMARK(BM_RawDeflate)->Name("compress/baseline");

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.9);
}
