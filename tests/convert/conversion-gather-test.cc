// vorn-convert as a service beside the real vorn-gather: the catalog and the overview volumes go
// up at once, a cube that a client waits for is made and handed to the parked download, the
// run stops on signals and resumes from its work directory without uploading twice.
#include "convert/catalog-writer.hh"
#include "convert/job-name.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/tiff-fixture.hh"
#include "vorn/cube-loader.hh"
#include "vorn/mem-file-copy.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace vorn::test;
using vorn::convert::job_id;
using vorn::convert::job_kind;
using vorn::convert::job_name;

const std::string convert_bin = VORN_CONVERT_BIN;
const std::vector<account> accounts = {{"conv", 1, "convpw"}, {"viewer", 2, "viewerpw"}};

constexpr std::uint32_t W = 64, H = 40, D = 40; // cubes of 32 × 32 × 8: 2 × 2 × 5 of them

// True once the process has ended (it stays a zombie for its wait).
bool ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Polls pred every 20 ms for at most limit; false also when the process pid ends first.
bool wait_for(const std::function<bool()>& pred, pid_t pid = -1,
              std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline || (pid > 0 && ended(pid)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The number of threads of a process.
std::size_t thread_count(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// True while a signal sent to the whole process awaits its delivery.
bool signal_pending(pid_t pid, int sig)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// The version of the last "downsample-ready <version>:<name>" line of a state; 0 without one.
std::uint64_t overview_version(const std::string& state, const std::string& name)
{
    const std::string head = "downsample-ready ", tail = ":" + name;
    std::istringstream in(state);
    std::uint64_t v = 0;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            v = std::stoull(line.substr(head.size()));
    return v;
}

// Sets an environment variable of this process, and so of the programs it starts, for a scope.
struct scoped_env {
    std::string name;
    scoped_env(std::string n, const char* value) : name(std::move(n))
    {
        ::setenv(name.c_str(), value, 1);
    }
    ~scoped_env() { ::unsetenv(name.c_str()); }
};

std::uint64_t inode_of(const fs::path& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A server with a conversion's accounts, a 16-bit stack of smooth values with noise, and the
// configuration files of both accounts.
struct service_fixture {
    data_dir data{accounts, {}};
    server_proc srv{data.path};
    temp_dir dir;
    fs::path cert = data.path / "certificate";
    fs::path work = dir / "work";
    std::vector<tiff_page> pages;
    std::uint32_t brightest = 0;

    // rows: rows per strip of the pages (0: one strip).
    explicit service_fixture(std::uint32_t rows = 0)
    {
        auto rng = seeded_rng();
        for (std::uint32_t z = 0; z < D; ++z) {
            auto p = make_page(W, H, 16);
            p.rows_per_strip = rows;
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::uint32_t x = 0; x < W; ++x) {
                    double v = 20000 + 15000 * std::sin(x * 0.15 + z * 0.3) * std::cos(y * 0.1);
                    p.at(x, y) = static_cast<std::uint32_t>(v) + rng() % 300;
                    brightest = std::max(brightest, p.at(x, y));
                }
            pages.push_back(std::move(p));
        }
        write_tiff((dir / "a.tif").string(), pages);
    }

    fs::path config(const std::string& user, const std::string& password)
    {
        auto p = dir.write("cfg-" + user, "[client]\nserver=localhost:" + std::to_string(srv.port) +
                                              "\nuser=" + user + "\npassword=" + password +
                                              "\ncertificate=" + cert.string() + "\n");
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }
    // A new conversion that starts at once; ratio is the share of the overview the
    // preparation makes.
    std::vector<std::string> convert_args(const fs::path& cfg, const char* ratio = "1") const
    {
        return {"-r",
                "0.5:0.5:2",
                "-f",
                (dir / "a.tif").string(),
                "-s",
                "32:32:8",
                "-d",
                "2:2:1",
                std::string("--downsample-ratio=") + ratio,
                "-Y",
                "-j2",
                "-B",
                "0.0625",
                "-c",
                cfg.string(),
                "-w",
                work.string(),
                "proj"};
    }
    std::vector<std::string> resume_args(const fs::path& cfg) const
    {
        return {"-C" + work.string(), "-j2", "-B", "0.0625", "-c", cfg.string(), "proj"};
    }
    std::string state() const { return read_file(work / "state"); }
    bool logged(const std::string& line) const
    {
        return state().find(line + "\n") != std::string::npos;
    }
    // The number of "cube-ready" lines of the state.
    std::size_t ready_cubes() const
    {
        const std::string s = state();
        std::size_t n = 0;
        for (auto at = s.find("\ncube-ready "); at != std::string::npos;
             at = s.find("\ncube-ready ", at + 1))
            ++n;
        return n;
    }
    fs::path stored(const std::string& name) const { return data.path / "DATA" / "proj" / name; }
    std::string url(const std::string& name) const
    {
        return "https://localhost:" + std::to_string(srv.port) + "/api/data/proj/" + name;
    }
};

// A download of a tier-2 account in the background: the server parks it until the cube exists.
struct parked_get {
    tool_process curl;
    parked_get(const service_fixture& f, const std::string& name, const fs::path& out)
        : curl("curl", {"-sS", "--fail", "-o", out.string(), "--cacert", f.cert.string(), "-u",
                        "viewer:viewerpw", f.url(name)})
    {
    }
};

// The "key=value" lines of ffprobe for the first stream.
std::map<std::string, std::string> probe_stream(const fs::path& file)
{
    std::istringstream in(tool_output(
        "ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                    "stream=codec_name,profile,pix_fmt,width,height,nb_read_frames", "-of",
                    "default=noprint_wrappers=1", file.string()}));
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// The stored cube decodes to the input's voxels, and to 0 outside the volume, within the
// encoder's loss.
void expect_cube_matches(const service_fixture& f, const fs::path& file, const job_id& id)
{
    auto probe = probe_stream(file);
    EXPECT_EQ(probe["codec_name"], "vp9");
    EXPECT_EQ(probe["profile"], "Profile 2");
    EXPECT_EQ(probe["pix_fmt"], "yuv420p12le");
    EXPECT_EQ(probe["width"], "32");
    EXPECT_EQ(probe["height"], "32");
    EXPECT_EQ(probe["nb_read_frames"], "8");
    auto errors = run_tool("ffmpeg", {"-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(errors.status, 0);
    EXPECT_EQ(errors.err, "");

    auto sb = vorn::make_streambuf(vorn::copy_to_mem_file(read_file(file)));
    auto loader = vorn::make_cube_loader(file.filename().string(), *sb);
    ASSERT_TRUE(loader);
    ASSERT_EQ(loader->sizes(), (std::array<std::uint32_t, 3>{32, 32, 8}));
    std::vector<std::uint16_t> v(32 * 32 * 8);
    loader->load(reinterpret_cast<char*>(v.data()), 32 * 2, 32 * 32 * 2);
    double worst = 0, sum = 0;
    for (std::uint32_t z = 0; z < 8; ++z)
        for (std::uint32_t y = 0; y < 32; ++y)
            for (std::uint32_t x = 0; x < 32; ++x) {
                const std::uint32_t gx = id.x + x, gy = id.y + y, gz = id.z + z;
                const bool inside = gx < W && gy < H && gz < D;
                const double want = inside ? f.pages[gz].samples[gy * W + gx] : 0;
                const double err = std::abs(v[(z * 32 + y) * 32 + x] - want) / 65535;
                worst = std::max(worst, err);
                sum += err;
            }
    EXPECT_LT(sum / (32 * 32 * 8), 0.02);
    EXPECT_LT(worst, 0.15);
}

TEST(ConversionGather, CatalogOverviewsAndAWaitedCube)
{
    service_fixture f;
    const auto cfg = f.config("conv", "convpw");
    auto conv = std::make_unique<tool_process>(convert_bin, f.convert_args(cfg));

    // The catalog first, then both overview volumes.
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string s = f.state();
            return s.find(":mip\n") != std::string::npos && s.find(":avg\n") != std::string::npos;
        },
        conv->pid()))
        << f.state();
    const std::string state = f.state();
    auto token = state.find("\ntoken ");
    ASSERT_NE(token, std::string::npos) << state;
    EXPECT_EQ(state.substr(token + 7, 33).find_first_not_of("0123456789abcdef"), 32u) << state;
    vorn::convert::catalog_values v;
    v.sizes = {W, H, D};
    v.cube_size = {32, 32, 8};
    v.resolution = {0.5, 0.5, 2};
    v.factors = {2, 2, 1};
    v.ds_sizes = {W / 2, H / 2, D};
    v.max_value = f.brightest / 65535.0;
    EXPECT_EQ(read_file(f.data.path / "DATA" / "proj.catalog"),
              read_all(vorn::convert::write_catalog(v)));
    EXPECT_TRUE(fs::exists(f.stored("ch00-mip.webm")));
    EXPECT_TRUE(fs::exists(f.stored("ch00-avg.webm")));

    // A cube at the volume's edge that nobody has made: the download waits for it.
    const job_id id{32, 32, 8, 0, job_kind::cube};
    const std::string name = job_name(id);
    const fs::path got = f.dir / "got.webm";
    {
        parked_get get(f, name, got);
        EXPECT_EQ(get.curl.wait(), 0);
    }
    EXPECT_TRUE(f.logged("cube-needed " + name)) << f.state();
    // The line follows the server's answer, which may come after the download's end.
    EXPECT_TRUE(wait_for([&] { return f.logged("cube-ready " + name); }, conv->pid())) << f.state();
    EXPECT_EQ(read_file(got), read_file(f.stored(name)));
    expect_cube_matches(f, got, id);

    // Its neighbours follow without being asked for.
    const job_id below{32, 32, 0, 0, job_kind::cube};
    ASSERT_TRUE(wait_for([&] { return f.logged("cube-ready " + job_name(below)); }, conv->pid()))
        << f.state();
    expect_cube_matches(f, f.stored(job_name(below)), below);

    // SIGTERM ends the run at once, with status 0.
    ::kill(conv->pid(), SIGTERM);
    EXPECT_EQ(conv->wait(), 0);
    conv.reset();

    // Resumed: no catalog, no cube that has a "cube-ready" line; the stored files stay.
    const std::uint64_t catalog_inode = inode_of(f.data.path / "DATA" / "proj.catalog");
    const std::uint64_t cube_inode = inode_of(f.stored(name));
    const std::uint64_t mip_inode = inode_of(f.stored("ch00-mip.webm"));
    const std::string before = f.state();
    conv = std::make_unique<tool_process>(convert_bin, f.resume_args(cfg));
    // Far from the first one, so that no run made it as a neighbour.
    const job_id other{0, 0, 32, 0, job_kind::cube};
    {
        parked_get get(f, job_name(other), f.dir / "other.webm");
        EXPECT_EQ(get.curl.wait(), 0);
    }
    EXPECT_TRUE(wait_for([&] { return f.logged("cube-ready " + job_name(other)); }, conv->pid()));
    ::kill(conv->pid(), SIGTERM);
    EXPECT_EQ(conv->wait(), 0);
    const std::string after = f.state();
    ASSERT_EQ(after.rfind(before, 0), 0u);
    const std::string added = after.substr(before.size());
    EXPECT_EQ(added.find("token "), std::string::npos) << added;
    EXPECT_EQ(added.find("cube-ready " + name), std::string::npos) << added;
    EXPECT_NE(added.find("cube-ready " + job_name(other)), std::string::npos) << added;
    EXPECT_EQ(inode_of(f.data.path / "DATA" / "proj.catalog"), catalog_inode);
    EXPECT_EQ(inode_of(f.stored(name)), cube_inode);
    EXPECT_EQ(inode_of(f.stored("ch00-mip.webm")), mip_inode);
}

TEST(ConversionGather, GracefulStopFinishesTheNeededCube)
{
    service_fixture f;
    const auto cfg = f.config("conv", "convpw");
    tool_process conv(convert_bin, f.convert_args(cfg));
    ASSERT_TRUE(
        wait_for([&] { return f.state().find("\ntoken ") != std::string::npos; }, conv.pid()));
    const std::string name = job_name({0, 0, 16, 0, job_kind::cube});
    parked_get get(f, name, f.dir / "got.webm");
    ASSERT_TRUE(wait_for([&] { return f.logged("cube-needed " + name); }, conv.pid()));
    // The cube is queued once it is logged: the first SIGINT still lets it be made and sent,
    // and then the run ends by itself.
    ::kill(conv.pid(), SIGINT);
    EXPECT_EQ(conv.wait(), 0);
    EXPECT_TRUE(f.logged("cube-ready " + name)) << f.state();
    EXPECT_EQ(get.curl.wait(), 0);
    EXPECT_EQ(read_file(f.dir / "got.webm"), read_file(f.stored(name)));
}

TEST(ConversionGather, SecondInterruptStopsAtOnce)
{
    service_fixture f;
    const auto cfg = f.config("conv", "convpw");
    auto args = f.convert_args(cfg);
    args.erase(std::find(args.begin(), args.end(), "-Y"));
    ASSERT_EQ(run_tool(convert_bin, args, {.input = "n\n", .discard_output = true}).status, 0);
    // The input becomes a pipe: the loads of a cube wait in it until the test lets them fail.
    const fs::path input = f.dir / "a.tif";
    fs::remove(input);
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
    tool_process conv(convert_bin, f.resume_args(cfg));
    // The overviews are sent before a cube is asked for; their encoders' threads end first.
    ASSERT_TRUE(wait_for([&] { return overview_version(f.state(), "avg") > 0; }, conv.pid()))
        << f.state();
    ASSERT_TRUE(wait_for([&] { return overview_version(f.state(), "mip") > 0; }, conv.pid()));

    const std::string name = job_name({0, 0, 16, 0, job_kind::cube});
    parked_get get(f, name, f.dir / "got.webm");
    // The writer's open succeeds once a load has the pipe open; held open, it keeps every load
    // waiting for bytes.
    int writer = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            writer = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        },
        conv.pid()));
    const std::size_t threads = thread_count(conv.pid());
    ::kill(conv.pid(), SIGINT);
    // Delivered before the next one is sent, so that the two are not merged into one.
    EXPECT_TRUE(wait_for([&] { return !signal_pending(conv.pid(), SIGINT); }, conv.pid()));
    ::kill(conv.pid(), SIGINT);
    // A forced stop ends the signal thread once it has handed the stop to the run.
    EXPECT_TRUE(wait_for([&] { return thread_count(conv.pid()) < threads; }, conv.pid()));
    // The loads fail now: a run that had not stopped would end with their failure.
    ::close(writer);
    EXPECT_EQ(conv.wait(), 0);
    EXPECT_TRUE(f.logged("cube-needed " + name)) << f.state();
    EXPECT_FALSE(f.logged("cube-ready " + name)) << f.state();
}

TEST(ConversionGather, TerminationKeepsWhatTheOverviewGained)
{
    // Without sweeps only the loads of cubes add tiles to the overview after the preparation.
    scoped_env no_sweeps("VORN_SWEEP", "0");
    service_fixture f(8); // five strips a slice; the preparation samples one of each
    const auto cfg = f.config("conv", "convpw");
    auto conv = std::make_unique<tool_process>(convert_bin, f.convert_args(cfg, "0"));
    ASSERT_TRUE(wait_for([&] { return overview_version(f.state(), "avg") > 0; }, conv->pid()))
        << f.state();
    ASSERT_TRUE(wait_for([&] { return overview_version(f.state(), "mip") > 0; }, conv->pid()));
    ASSERT_EQ(overview_version(f.state(), "mip"), D);

    // The cube and its 11 neighbours read every strip of slices 0-23.
    const std::string name = job_name({32, 0, 8, 0, job_kind::cube});
    {
        parked_get get(f, name, f.dir / "got.webm");
        EXPECT_EQ(get.curl.wait(), 0);
    }
    ASSERT_TRUE(wait_for([&] { return f.ready_cubes() == 12; }, conv->pid())) << f.state();
    ::kill(conv->pid(), SIGTERM);
    EXPECT_EQ(conv->wait(), 0);

    // Resumed, with nothing left to load: the saved overview has the 96 tiles more, and only
    // the overview volumes go up again.
    const std::string before = f.state();
    const std::uint64_t mip_inode = inode_of(f.stored("ch00-mip.webm"));
    conv = std::make_unique<tool_process>(convert_bin, f.resume_args(cfg));
    const std::uint64_t gained = D + 24 * 4;
    ASSERT_TRUE(wait_for(
        [&] {
            return overview_version(f.state(), "avg") == gained &&
                   overview_version(f.state(), "mip") == gained;
        },
        conv->pid()))
        << f.state();
    ::kill(conv->pid(), SIGTERM);
    EXPECT_EQ(conv->wait(), 0);
    const std::string after = f.state();
    ASSERT_EQ(after.rfind(before, 0), 0u);
    const std::string added = after.substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2) << added;
    EXPECT_NE(inode_of(f.stored("ch00-mip.webm")), mip_inode);
}

TEST(ConversionGather, RefusedLoginsAndCertificatesEndTheRun)
{
    service_fixture f;
    temp_dir other;
    make_certificate(other / "cert.pem", other / "key.pem");
    struct row {
        std::string user, password;
        fs::path cert;
        std::string message;
    } rows[] = {
        {"viewer", "viewerpw", f.cert, "fatal: catalog: login refused (401)\n"},
        {"conv", "wrong", f.cert, "fatal: catalog: login refused (401)\n"},
        {"conv", "convpw", other / "cert.pem", "fatal: handshake: certificate verify failed\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.user + " " + r.cert.string());
        f.cert = r.cert;
        fs::remove_all(f.work);
        auto res = run_tool(convert_bin, f.convert_args(f.config(r.user, r.password)));
        EXPECT_NE(res.status, 0);
        EXPECT_GE(res.err.size(), r.message.size());
        EXPECT_EQ(res.err.substr(res.err.size() - r.message.size()), r.message) << res.err;
        // Nothing was accepted, so nothing is logged after the header.
        EXPECT_EQ(f.state().find("\ntoken "), std::string::npos);
        EXPECT_FALSE(fs::exists(f.data.path / "DATA" / "proj.catalog"));
    }
}

TEST(ConversionGather, PluginConversion)
{
    service_fixture f;
    const auto cfg = f.config("conv", "convpw");
    const fs::path stats = f.dir / "stats";
    // 2 × 2 × 2 cubes, each of 2 × 2 × 1 blocks of 32 × 16 × 8; the blocks meet 12 origins.
    tool_process conv(convert_bin,
                      {"-r", "1:1:1", "-f", "unused", "--plugin", VORN_FIXTURE_PLUGIN,
                       "--plugin-args", "size=64:48:16,block=32:16:8,stats=" + stats.string(), "-s",
                       "32:32:8", "-Y", "-j3", "-c", cfg.string(), "-w", f.work.string(), "proj"});
    ASSERT_TRUE(wait_for([&] { return f.logged("downsample-ready 1"); }, conv.pid())) << f.state();
    EXPECT_NE(f.state().find("\ntoken "), std::string::npos);
    // The maximum-intensity volume and the cubes: no mean volume.
    const std::string catalog = read_file(f.data.path / "DATA" / "proj.catalog");
    EXPECT_EQ(std::count(catalog.begin(), catalog.end(), '\n'), 13) << catalog;
    EXPECT_EQ(catalog.find("[CH00_AVG]"), std::string::npos) << catalog;
    EXPECT_TRUE(fs::exists(f.stored("ch00-mip.webm")));
    EXPECT_EQ(probe_stream(f.stored("ch00-mip.webm"))["nb_read_frames"], "10");

    const std::string name = job_name({32, 32, 8, 0, job_kind::cube});
    {
        parked_get get(f, name, f.dir / "got.webm");
        EXPECT_EQ(get.curl.wait(), 0);
    }
    EXPECT_TRUE(f.logged("cube-needed " + name));
    // Every other cube is a neighbour of this one.
    ASSERT_TRUE(wait_for([&] { return f.ready_cubes() == 8; }, conv.pid())) << f.state();
    EXPECT_EQ(read_file(f.dir / "got.webm"), read_file(f.stored(name)));
    ::kill(conv.pid(), SIGTERM);
    EXPECT_EQ(conv.wait(), 0);
    // The plug-in wrote its counts when the run freed its context: each block once.
    const std::string counts = read_file(stats);
    EXPECT_NE(counts.find("loads 12\n"), std::string::npos) << counts;
    EXPECT_NE(counts.find("repeats 0\n"), std::string::npos) << counts;
}

} // namespace
