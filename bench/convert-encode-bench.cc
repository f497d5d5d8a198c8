// The in-process cube encoder against vpxenc with the same settings on the same raw frames: a
// 16-bit cube (12-bit codes, cq 6) and an 8-bit one (cq 24), one thread, one pass. Each row runs
// three repetitions, the repetitions of all rows in random order, and the ratios compare medians:
// an encode takes seconds, and a busy phase of the shared machine would otherwise fall on
// whichever side ran in it.
#include "bench-util.hh"
#include "convert-fixture.hh"
#include "convert/savewebm.hh"
#include "ratio-report.hh"

#include <cstring>
#include <vector>

namespace {

using vorn::bench::sized;

unsigned side()
{
    return sized(256u, 32u);
}

unsigned depth()
{
    return sized(64u, 2u);
}

template <class T>
const std::vector<T>& cube()
{
    static const std::vector<T> c = [] {
        auto v = vorn_bench::test_cube<T>(side(), side(), depth(), sizeof(T) == 1 ? 255 : 65535);
        if constexpr (sizeof(T) == 2)
            vorn::convert::compand_12(reinterpret_cast<std::uint16_t*>(v.data()), v.size());
        return v;
    }();
    return c;
}

// The same frames as raw I420 for vpxenc: the luma, then neutral chroma.
template <class T>
const std::string& raw_frames()
{
    static const std::string file = [] {
        const auto& v = cube<T>();
        const std::size_t luma = std::size_t{side()} * side(), chroma = luma / 4;
        const T mid = sizeof(T) == 1 ? 128 : 2048;
        std::string raw;
        for (unsigned z = 0; z < depth(); ++z) {
            raw.append(reinterpret_cast<const char*>(v.data() + z * luma), luma * sizeof(T));
            std::vector<T> c(2 * chroma, mid);
            raw.append(reinterpret_cast<const char*>(c.data()), c.size() * sizeof(T));
        }
        std::string path = vorn_bench::path(sizeof(T) == 1 ? "frames8.yuv" : "frames16.yuv");
        vorn::test::write_file(path, raw);
        return path;
    }();
    return file;
}

template <class T>
void encode_vorn(benchmark::State& state)
{
    vorn::convert::cube_enc_opts opts;
    opts.threads = 1;
    opts.passes = 1;
    opts.cpu_used = -9;
    opts.cq_level = sizeof(T) == 1 ? 24 : 6;
    std::vector<T> work;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work = cube<T>(); // codes stay codes: companding them again changes nothing above 1023
        state.ResumeTiming();
        auto file = vorn::convert::savewebm_mem(work.data(), side(), side(), depth(), opts);
        bytes = file.size();
        if (bytes == 0)
            state.SkipWithError("empty file");
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

template <class T>
void encode_vpxenc(benchmark::State& state)
{
    const bool high = sizeof(T) == 2;
    std::vector<std::string> args = {"--codec=vp9",
                                     "--width=" + std::to_string(side()),
                                     "--height=" + std::to_string(side()),
                                     "--i420",
                                     high ? "--profile=2" : "--profile=0",
                                     high ? "--bit-depth=12" : "--bit-depth=8",
                                     high ? "--input-bit-depth=12" : "--input-bit-depth=8",
                                     "--end-usage=q",
                                     high ? "--cq-level=6" : "--cq-level=24",
                                     "--tune=psnr",
                                     "--kf-max-dist=0",
                                     "--frame-parallel=1",
                                     "--good",
                                     "--cpu-used=-9",
                                     "--threads=1",
                                     "--passes=1",
                                     "--timebase=50/1000",
                                     "-q",
                                     "-o",
                                     vorn_bench::path("out.webm"),
                                     raw_frames<T>()};
    for (auto _ : state)
        vorn::test::tool_output("vpxenc", args);
}

void repeated(benchmark::internal::Benchmark* b)
{
    b->Repetitions(sized(3, 1))->Unit(benchmark::kMillisecond);
}

BENCHMARK(encode_vorn<unsigned short>)->Name("encode16/vorn")->Apply(repeated);
BENCHMARK(encode_vpxenc<unsigned short>)->Name("encode16/baseline")->Apply(repeated);
BENCHMARK(encode_vorn<unsigned char>)->Name("encode8/vorn")->Apply(repeated);
BENCHMARK(encode_vpxenc<unsigned char>)->Name("encode8/baseline")->Apply(repeated);

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args = vorn::bench::interleaved(argc, argv);
    return vorn::bench::run_with_ratios(static_cast<int>(args.size()), args.data(), 0.9);
}
