// The conversion service end to end: vorn-convert -j 4 beside the real vorn-gather, every cube
// of a 16-bit stack asked for through parked downloads, six at a time, against the encoding of
// the same cubes with savewebm_mem on 4 threads in the same run. Reports slices/s, cubes/s and
// the converter's peak resident size against jobs × cube buffer + cache budget + 256 MiB.
#include "bench-run.hh"
#include "convert/savewebm.hh"
#include "gather-util.hh"
#include "ratio-report.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/tiff-fixture.hh"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn::bench::sized;

const std::uint32_t W = sized(1024u, 256u), H = W, D = sized(256u, 64u);
const std::uint32_t CX = sized(256u, 128u), CY = CX, CZ = sized(64u, 32u);
const unsigned jobs = 4;
const double cache_gib = 0.25;

// The stack's voxels: bright tubes on a smooth background with a little noise.
std::uint16_t voxel(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    const unsigned noise = (x * 7919u + y * 104729u + z * 1299709u) % 97u;
    const bool tube = (x + z / 4) % 64 < 3 || (y + z / 3) % 80 < 4;
    return static_cast<std::uint16_t>((tube ? 40000u : 8000u) + 40u * noise);
}

std::vector<std::uint16_t> cube_voxels(std::uint32_t x0, std::uint32_t y0, std::uint32_t z0)
{
    std::vector<std::uint16_t> v(std::size_t{CX} * CY * CZ);
    for (std::uint32_t z = 0; z < CZ; ++z)
        for (std::uint32_t y = 0; y < CY; ++y)
            for (std::uint32_t x = 0; x < CX; ++x)
                v[(std::size_t{z} * CY + y) * CX + x] = voxel(x0 + x, y0 + y, z0 + z);
    return v;
}

std::vector<std::array<std::uint32_t, 3>> cube_origins()
{
    std::vector<std::array<std::uint32_t, 3>> out;
    for (std::uint32_t z = 0; z < D; z += CZ)
        for (std::uint32_t y = 0; y < H; y += CY)
            for (std::uint32_t x = 0; x < W; x += CX)
                out.push_back({x, y, z});
    return out;
}

std::string cube_name(const std::array<std::uint32_t, 3>& o)
{
    char buf[80];
    std::snprintf(buf, sizeof buf, "ch00webm/z%08u/y%08u.x%08u.webm", o[2], o[1], o[0]);
    return buf;
}

struct world {
    vorn::test::temp_dir data; // first: removed once the server has ended
    vorn::test::temp_dir scratch;
    fs::path dir = data.path();
    std::uint16_t port = vorn::test::free_port();
    pid_t pid = -1;
    fs::path cfg = scratch.path() / "cfg", work = scratch.path() / "work";

    world()
    {
        vorn_bench::make_data_dir(dir);
        std::ofstream(dir / "accounts") << vorn_bench::entry_line("conv", 1, "conv-pw");
        std::ofstream(dir / "projects") << "# List of projects:: name:stage:secret:description\n";
        // One file per slice, so that only one page is in memory at a time.
        std::ofstream list(scratch.path() / "list");
        for (std::uint32_t z = 0; z < D; ++z) {
            auto p = vorn::test::make_page(W, H, 16);
            p.rows_per_strip = 64;
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::uint32_t x = 0; x < W; ++x)
                    p.at(x, y) = voxel(x, y, z);
            const fs::path f = scratch.path() / ("s" + std::to_string(z) + ".tif");
            vorn::test::write_tiff(f.string(), {p});
            list << f.string() << "\n";
        }
        list.close();
        pid = vorn_bench::start_gather_listening(VORN_GATHER_BIN, dir, port);
        std::ofstream(cfg) << "[client]\nserver=localhost:" << port
                           << "\nuser=conv\npassword=conv-pw\ncertificate="
                           << (dir / "certificate").string() << "\n";
        fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
        // Prepared once, answering "n" before the conversion starts. The overview has a
        // sixteenth of the voxels, as a real one would, so that it does not dominate the memory.
        auto res = vorn::test::run_tool(
            VORN_CONVERT_BIN,
            {"-r", "1:1:1", "-i", (scratch.path() / "list").string(), "-s",
             std::to_string(CX) + ":" + std::to_string(CY) + ":" + std::to_string(CZ), "-d",
             "4:4:1", "-c", cfg.string(), "-w", work.string(), "bench"},
            {.input = "n\n", .discard_output = true});
        if (res.status != 0)
            throw std::runtime_error("preparation failed: " + res.err);
    }
    ~world()
    {
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
    }

    static world& get()
    {
        static world w;
        return w;
    }
};

void service_vorn(benchmark::State& state)
{
    world& w = world::get();
    const auto origins = cube_origins();
    // A few downloads at a time, the next one as soon as one ends: the server refuses a source
    // that logs in on many connections at once.
    std::vector<std::string> args = {"-sS",
                                     "--fail",
                                     "--parallel",
                                     "--parallel-max",
                                     "6",
                                     "--cacert",
                                     (w.dir / "certificate").string(),
                                     "-u",
                                     "conv:conv-pw"};
    for (const auto& o : origins) {
        args.push_back("https://localhost:" + std::to_string(w.port) + "/api/data/bench/" +
                       cube_name(o));
        args.push_back("-o");
        args.push_back("/dev/null");
    }
    long hwm_kb = 0;
    for (auto _ : state) {
        vorn::test::tool_process conv(VORN_CONVERT_BIN,
                                      {"-C" + w.work.string(), "-j" + std::to_string(jobs), "-B",
                                       std::to_string(cache_gib), "-c", w.cfg.string(), "bench"});
        // The catalog's upload makes the project that the downloads ask.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (vorn::test::read_file(w.work / "state").find("\ntoken ") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return state.SkipWithError("the catalog was not uploaded");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto got = vorn::test::run_tool("curl", args, {.discard_output = true});
        hwm_kb = vorn::test::status_kb(conv.pid(), "VmHWM");
        ::kill(conv.pid(), SIGTERM);
        const int status = conv.wait();
        if (got.status != 0 || status != 0)
            return state.SkipWithError(("a download or the converter failed: " + got.err).c_str());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cubes/s"] =
        benchmark::Counter(n * static_cast<double>(origins.size()), benchmark::Counter::kIsRate);
    state.counters["slices/s"] = benchmark::Counter(n * D, benchmark::Counter::kIsRate);
    const double bound_mib = jobs * (double(CX) * CY * CZ * 2) / (1 << 20) + cache_gib * 1024 + 256;
    state.counters["VmHWM_MiB"] = static_cast<double>(hwm_kb) / 1024;
    state.counters["rss_to_bound"] = static_cast<double>(hwm_kb) / 1024 / bound_mib;
}

void service_baseline(benchmark::State& state)
{
    world::get();
    const auto origins = cube_origins();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < jobs; ++t)
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < origins.size(); i += jobs) {
                    auto v = cube_voxels(origins[i][0], origins[i][1], origins[i][2]);
                    auto f = vorn::convert::savewebm_mem<unsigned short>(v.data(), CX, CY, CZ, {});
                    benchmark::DoNotOptimize(f.size());
                }
            });
        for (auto& t : threads)
            t.join();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["cubes/s"] =
        benchmark::Counter(n * static_cast<double>(origins.size()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(service_vorn)
    ->Name("convert-all-cubes/vorn")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(service_baseline)
    ->Name("convert-all-cubes/baseline")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

int main(int argc, char** argv)
{
    return vorn::bench::run_with_ratios(argc, argv, 0.7);
}
