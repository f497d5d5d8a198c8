// Cube builder: the time from build() to the result for a 2 × 2 × 2 region of NRRD cube files
// served over local HTTPS, against the sum of the same eight downloads and decodes done one
// after the other (the builder overlaps downloading with decoding).
#include "bench-run.hh"
#include "ratio-report.hh"
#include "vorn-test/http-test-server.hh"
#include "vorn/cube-builder.hh"
#include "vorn/cube-loader.hh"
#include "vorn/downloader.hh"
#include "vorn/nrrd-output.hh"

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <future>
#include <vector>

namespace {

const std::uint32_t edge = vorn::bench::sized(128u, 16u);

struct fixture {
    fixture()
    {
        std::filesystem::create_directories(cubes);
        std::vector<std::uint16_t> v(std::size_t{edge} * edge * edge);
        for (std::uint32_t oz = 0; oz < 2 * edge; oz += edge)
            for (std::uint32_t oy = 0; oy < 2 * edge; oy += edge)
                for (std::uint32_t ox = 0; ox < 2 * edge; ox += edge) {
                    std::size_t i = 0;
                    for (std::uint32_t z = 0; z < edge; ++z)
                        for (std::uint32_t y = 0; y < edge; ++y)
                            for (std::uint32_t x = 0; x < edge; ++x)
                                v[i++] = static_cast<std::uint16_t>(
                                    ((ox + x) * 7 + (oy + y) * 3 + (oz + z)) ^ (x * y));
                    char name[64];
                    std::snprintf(name, sizeof name, "z%04u_y%04u_x%04u.nrrd", oz, oy, ox);
                    vorn::nrrd_output::save_impl((cubes / name).string(), v.data(),
                                                 vorn::cube_type::u16, edge, edge, edge);
                }
    }
    static fixture& get()
    {
        static fixture f;
        return f;
    }
    // Each round reads the files under a new name (a link to the same directory), so that
    // nothing comes from the cache.
    vorn::cube_info entry(int round) const
    {
        std::string dir = "round" + std::to_string(round);
        std::filesystem::create_directory_symlink(cubes, server.root / dir);
        vorn::cube_info info;
        info.sizes = {2 * edge, 2 * edge, 2 * edge};
        info.cube_sizes = {edge, edge, edge};
        info.is_pattern = true;
        info.location = server.base + "/" + dir + "/z<04u$z>_y<04u$y>_x<04u$x>.nrrd";
        return info;
    }

    vorn::test::test_server server;
    std::filesystem::path cubes = server.root / "cubes";
    vorn::test::running_context rc;
    boost::asio::thread_pool pool{1};
    int round = 0;
};

void sequential(benchmark::State& state)
{
    fixture& f = fixture::get();
    for (auto _ : state) {
        vorn::cube_info info = f.entry(++f.round);
        for (std::uint32_t k = 0; k < 8; ++k) {
            std::string url = vorn::pattern_subst(
                info.location, {(k & 1) * edge, ((k >> 1) & 1) * edge, ((k >> 2) & 1) * edge});
            vorn::downloader dl(f.rc.ctx.get_executor(), std::string(url));
            std::promise<void> done;
            dl.async_wait([&done](std::error_code, int) { done.set_value(); });
            done.get_future().get();
            auto [sb, index] = dl.get();
            if (!sb) {
                state.SkipWithError("download failed");
                return;
            }
            auto loader = vorn::make_cube_loader(url, *sb);
            benchmark::DoNotOptimize(loader->load_cube());
        }
    }
}

void builder(benchmark::State& state)
{
    fixture& f = fixture::get();
    vorn::cube_builder b(f.rc.ctx.get_executor(), f.pool);
    for (auto _ : state) {
        b.build(1, f.entry(++f.round), std::array<std::uint32_t, 3>{0, 0, 0}, false);
        // The cube can come with an earlier report than the one that the request has been
        // answered (1001); waiting for that one too keeps it from being taken for the next
        // request's.
        vorn::cube result;
        for (int p = 0; p != 1001;) {
            std::promise<int> done;
            b.async_wait([&done](std::error_code, int progress) { done.set_value(progress); });
            p = done.get_future().get();
            for (auto r = b.get(); r.cube || !r.location.empty(); r = b.get())
                result = r.cube;
        }
        if (!result) {
            state.SkipWithError("no cube");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
}

BENCHMARK(sequential)
    ->Name("region_2x2x2_128/baseline")
    ->Iterations(vorn::bench::sized(5, 2))
    ->UseRealTime();
BENCHMARK(builder)
    ->Name("region_2x2x2_128/vorn")
    ->Iterations(vorn::bench::sized(5, 2))
    ->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 1.0);
}
