// NRRD gzip cube reading against gzip -dc of the same body.
#include "bench-util.hh"
#include "vorn/nrrd-output.hh"

#include <random>
#include <sstream>

namespace {

struct files {
    std::string nrrd, body;
};

const files& fixture()
{
    static const files f = [] {
        vorn::cube c(vorn::cube_type::u16, {256, 256, 64});
        auto v = c.view();
        std::mt19937 rng(1);
        for (unsigned z = 0; z < 64; ++z)
            for (unsigned y = 0; y < 256; ++y) {
                auto* row =
                    reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride());
                for (unsigned x = 0; x < 256; ++x)
                    row[x] = static_cast<std::uint16_t>(x * 4 + y + z * 8 + (rng() & 63));
            }
        std::ostringstream out;
        vorn::nrrd_output(out, true).finish(c);
        auto bytes = out.str();
        files r{vorn_bench::path("cube.nrrd"), vorn_bench::path("body.gz")};
        vorn::test::write_file(r.nrrd, bytes);
        vorn::test::write_file(r.body, bytes.substr(bytes.find("\n\n") + 2));
        return r;
    }();
    return f;
}

constexpr std::uint64_t cube_bytes = 256 * 256 * 64 * 2;

void BM_NrrdLoader(benchmark::State& state)
{
    vorn_bench::measure(state, "nrrd gzip loader", cube_bytes,
                        [] { vorn_bench::load(fixture().nrrd); });
}

void BM_GzipDc(benchmark::State& state)
{
    std::vector<std::string> args = {"-dc", fixture().body};
    vorn_bench::measure(state, "gzip -dc", cube_bytes,
                        [&] { vorn::test::tool_output("gzip", args, {.discard_output = true}); });
}

BENCHMARK(BM_NrrdLoader)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_GzipDc)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return vorn_bench::run(argc, argv, "nrrd gzip loader", "gzip -dc", "inflate bound");
}
