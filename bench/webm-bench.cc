// WebM/VP9 cube decoding against vpxdec with one thread on the same file.
#include "bench-run.hh"
#include "bench-util.hh"

namespace {

const std::string& fixture()
{
    static const std::string file = [] {
        auto f = vorn_bench::path("cube.webm");
        // Encoded once per process. The realtime deadline, the high cpu-used and the four threads
        // shorten only this preparation, not the measured decoding.
        vorn_bench::encode_test_video(f, {"-pix_fmt", "yuv420p12le", "-c:v", "libvpx-vp9", "-crf",
                                          "20", "-b:v", "0", "-deadline", "realtime", "-cpu-used",
                                          "8", "-threads", "4"});
        return f;
    }();
    return file;
}

// Decodes the file once to learn its decoded size, which both benchmarks use as their byte count.
// As an argument of measure it is evaluated first, so encoding and this first load stay out of the
// timing.
std::uint64_t cube_bytes()
{
    static const std::uint64_t bytes = vorn_bench::load(fixture());
    return bytes;
}

void BM_WebmLoader(benchmark::State& state)
{
    vorn_bench::measure(state, "webm loader", cube_bytes(), [] { vorn_bench::load(fixture()); });
}

void BM_Vpxdec(benchmark::State& state)
{
    // Raw frames go to /dev/null, so no disk writes are timed; starting the process is part of
    // each measured call.
    std::vector<std::string> args = {"--threads=1", "--rawvideo", "-o", "/dev/null", fixture()};
    vorn_bench::measure(state, "vpxdec --threads=1", cube_bytes(),
                        [&] { vorn::test::tool_output("vpxdec", args); });
}

BENCHMARK(BM_WebmLoader)->Apply(vorn_bench::cube_case);
BENCHMARK(BM_Vpxdec)->Apply(vorn_bench::cube_case);

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "webm loader", "vpxdec --threads=1", "goal >= 0.8");
}
