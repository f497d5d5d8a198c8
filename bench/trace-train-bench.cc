// Evaluator training's batch production: batches per second of one producer (after its first
// batch, which also writes the dumps) against raw inflation of the 64 patches a batch needs
// (the goal: at least half its speed).
#include "bench-run.hh"
#include "bench-util.hh"
#include "ratio-report.hh"
#include "trace/models.hh"
#include "trace/samples.hh"
#include "trace/train-evaluator.hh"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <zlib.h>

namespace {

using namespace vorn::trace;
using clock_type = std::chrono::steady_clock;

// Batches timed in one train call; BM_Producer divides the measured time by the same number.
const int batches = vorn::bench::sized(16, 2);

const std::vector<Sample>& samples()
{
    static const std::vector<Sample> s = [] {
        std::mt19937 rng(3);
        std::vector<Sample> out;
        // Gives 120 samples, 40 for each of the three labels.
        for (int label : {1, 0, -1})
            for (int k = 0; k < 40; ++k) {
                std::vector<float> p(patch_floats);
                // Values run from 500/65535 to 4499/65535, about 0.008 to 0.069. The noise keeps
                // the patches from compressing to almost nothing, which would make inflation look
                // too cheap.
                for (auto& v : p)
                    v = static_cast<float>((rng() % 4000 + 500) / 65535.0);
                out.push_back({compress_floats(p.data(), patch_bytes), label});
            }
        return out;
    }();
    return s;
}

// Written on the first call only. The stream is closed when the lambda returns, so the file is
// complete before anyone gets its path.
const std::string& sample_file()
{
    static const std::string f = [] {
        std::string path = vorn_bench::path("train.samp");
        std::ofstream out(path, std::ios::binary);
        save_samples(samples(), out);
        return path;
    }();
    return f;
}

// Takes the place of a real evaluator and does no learning: train just pulls batches, so the
// measured time is that of the producer behind next.
struct timing_evaluator : Evaluator {
    double seconds = 0;
    void train(const std::function<FloatBuffer()>& next, const std::filesystem::path&) override
    {
        next(); // the first batch: thread start and dumps
        auto t0 = clock_type::now();
        for (int i = 0; i < batches; ++i)
            next();
        seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    FloatBuffer evaluate(const FloatBuffer&) override { return {}; }
    void load(std::istream&) override {}
};

void BM_Producer(benchmark::State& state)
{
    // Set before training starts, so that temporary files which follow TMPDIR land in the
    // benchmark's scratch directory.
    setenv("TMPDIR", vorn_bench::scratch().path().c_str(), 1);
    auto ev = std::make_shared<timing_evaluator>();
    // The factory hands out this same object, which lets the loop read its seconds after
    // train_evaluator returns. The previous factory is put back at the end.
    auto old = set_evaluator_factory([ev] { return ev; });
    const char* argv[] = {sample_file().c_str()};
    for (auto _ : state) {
        train_evaluator(vorn_bench::path("no-params"), 1, argv, {1, 4});
        // The time of one batch is reported, to match the 64 patches that one iteration of the
        // baseline inflates.
        state.SetIterationTime(ev->seconds / batches);
    }
    set_evaluator_factory(std::move(old));
}

void BM_RawInflate(benchmark::State& state)
{
    std::vector<unsigned char> out(patch_bytes);
    // Kept across iterations so that successive batches move through the samples: the first takes
    // 0..63, the second 64..119 and then 0..7.
    std::size_t k = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (int i = 0; i < 64; ++i) {
            const Sample& s = samples()[k++ % samples().size()];
            z_stream z{};
            // 31 is the largest window, 15 bits, plus 16, which tells zlib to expect a gzip
            // wrapper.
            inflateInit2(&z, 31);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data.data()));
            z.avail_in = static_cast<uInt>(s.data.size());
            z.next_out = out.data();
            z.avail_out = patch_bytes;
            // The output buffer holds exactly one patch, so a single Z_FINISH call has to reach
            // the end of the stream; any other result marks the run as failed.
            if (inflate(&z, Z_FINISH) != Z_STREAM_END)
                state.SkipWithError("inflate");
            inflateEnd(&z);
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    }
}

BENCHMARK(BM_Producer)->Name("producer_batch/vorn")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawInflate)
    ->Name("producer_batch/baseline")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.5);
}
