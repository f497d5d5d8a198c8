// HEVC cube decoding against ffmpeg with one thread on the same stream.
#include "bench-run.hh"
#include "bench-util.hh"

namespace {

const std::string& fixture()
{
    // The static local encodes the cube on the first call only, and later calls return the same
    // path. Both benchmarks get here while their arguments are built, so the encoding is over
    // before measure is entered.
    static const std::string file = [] {
        auto f = vorn_bench::path("cube.hevc");
        vorn_bench::encode_test_video(f, {"-pix_fmt", "gray12le", "-c:v", "libx265", "-x265-params",
                                          "log-level=error:crf=20", "-preset", "ultrafast", "-f",
                                          "hevc"});
        return f;
    }();
    return file;
}

std::uint64_t cube_bytes()
{
    // One load supplies the figure that both benchmarks hand to measure, so the two sides are set
    // against the same amount.
    static const std::uint64_t bytes = vorn_bench::load(fixture());
    return bytes;
}

void BM_HevcLoader(benchmark::State& state)
{
    vorn_bench::measure(state, "hevc loader", cube_bytes(), [] { vorn_bench::load(fixture()); });
}

void BM_Ffmpeg(benchmark::State& state)
{
    // "-threads 1" stands before "-i" and so limits the decoder; the null muxer discards the
    // frames, so no output file is written.
    std::vector<std::string> args = {"-v",      "error", "-threads", "1", "-i",
                                     fixture(), "-f",    "null",     "-"};
    vorn_bench::measure(state, "ffmpeg -threads 1", cube_bytes(),
                        [&] { vorn::test::tool_output("ffmpeg", args); });
}

BENCHMARK(BM_HevcLoader)->Apply(vorn_bench::cube_case);
BENCHMARK(BM_Ffmpeg)->Apply(vorn_bench::cube_case);

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "hevc loader", "ffmpeg -threads 1", "same decoder");
}
