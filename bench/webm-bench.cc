// WebM/VP9 cube decoding against vpxdec with one thread on the same file.
#include "bench-run.hh"
#include "bench-util.hh"

namespace {

const std::string& fixture()
{
    static const std::string file = [] {
        auto f = vorn_bench::path("cube.webm");
        std::string size =
            vorn::bench::sized<std::string>("s=256x256:r=25:d=2.56", "s=64x64:r=25:d=0.32");
        vorn_bench::sh("ffmpeg -v error -y -f lavfi -i testsrc2=" + size +
                       " -vf format=gray12le,noise=alls=20:allf=t -pix_fmt yuv420p12le "
                       "-c:v libvpx-vp9 -crf 20 -b:v 0 -deadline realtime -cpu-used 8 "
                       "-threads 4 " +
                       f);
        return f;
    }();
    return file;
}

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
    auto cmd = "vpxdec --threads=1 --rawvideo -o /dev/null " + fixture();
    vorn_bench::measure(state, "vpxdec --threads=1", cube_bytes(), [&] { vorn_bench::sh(cmd); });
}

BENCHMARK(BM_WebmLoader)->Apply(vorn_bench::cube_case);
BENCHMARK(BM_Vpxdec)->Apply(vorn_bench::cube_case);

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "webm loader", "vpxdec --threads=1", "goal >= 0.8");
}
