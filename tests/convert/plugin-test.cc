// Conversions read through an image-loader plug-in, with the gradient plug-in built beside the
// tests: the preparation's progress lines and state file, the plug-ins it refuses, the resumed
// run's reading of the state (the plug-in loaded again, checked against the state, its
// downsampled volume read) and block loads running at once.
#include "convert/image-loader.hh"
#include "convert/plugin-conversion.hh"
#include "convert/state-file.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace vorn::convert;
using vorn::test::read_file;
using vorn::test::run_tool;

const std::string convert_bin = VORN_CONVERT_BIN;
const fs::path plugin = VORN_FIXTURE_PLUGIN;
const fs::path incomplete = VORN_FIXTURE_PLUGIN_INCOMPLETE;

// A work area with a configuration file that knows the password; nothing listens at its
// server's address.
struct work_fixture {
    vorn::test::temp_dir dir;
    std::string cfg =
        dir.write("cfg", "[client]\nserver=127.0.0.1:1\nuser=u\npassword=pw\n").string();
    fs::path work = dir / "work";

    work_fixture() { fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write); }
    // A new conversion through plugin_name with the given arguments; answers "n" to go on.
    vorn::test::run_result prepare(const std::string& plugin_name,
                                   const std::vector<std::string>& more,
                                   const fs::path& in = {}) const
    {
        std::vector<std::string> args = {"-r",        "2:2:2", "-f", "unused", "--plugin",
                                         plugin_name, "-c",    cfg,  "-w",     work.string()};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("proj");
        return run_tool(convert_bin, args, {.dir = in, .input = "n\n"});
    }
};

TEST(Plugin, PreparationLinesAndState)
{
    work_fixture f;
    // A relative plug-in name is recorded as the absolute path of the library loaded.
    auto res = f.prepare("./" + plugin.filename().string(),
                         {"--plugin-args", "size=64:48:20", "--plugin-args", "second"},
                         plugin.parent_path());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "new ctx: size=64:48:20\n"
                       "res: 0.5/0.5/1\nsizes: 64/48/20\ncube_sizes: 32/32/8\n"
                       "res_ds: 2/2/2\nsizes_ds: 16/12/10\n"
                       "scan end\nfree ctx\nfree mod\nfree end\n"
                       "guess sizes\nxxxxxxx b\nxxxxxxx d\nxxxxxxx c\nxxxxxxx a\nxxxxxxx 0\n"
                       "\"" +
                           f.work.string() +
                           "\"\n"
                           "write state\nopen succ\nwrite state succ\nxxxxxxx 1\n"
                           "Input images: 16 bit, 1 channel, 64*48*20 voxels (64*48*40 µm³)\n"
                           "Output cubes: 16 bit, 32*32*8 voxels (32*32*16 µm³)\n"
                           "Downsampled volume [MIP/MEAN]: 16*12*10 voxels (factors 4:4:2)\n"
                           "WARN: Output cubes might be too small! (0.015625 MiB per cube)\n"
                           "xxxxxxx 2\nContinue? [Y/N]: ");
    // The resolution is scaled by -r; the factors are the plug-in's own ratios.
    EXPECT_EQ(read_file(f.work / "state"),
              "plugin " + plugin.string() +
                  "\nsizes 64:48:20\nspp 1\nbps 16\ncubesizes 32:32:8\nresolution 1:1:2\n"
                  "downsample 4:4:2\nfile size=64:48:20\nfile second\n");
    EXPECT_FALSE(fs::exists(f.work / "downsample"));

    // Continued: the plug-in reader takes over, loads the plug-in with the first argument and
    // reads its downsampled volume.
    res = run_tool(convert_bin, {"-C" + f.work.string(), "-c", f.cfg, "proj"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "loading state...  USING PLUGIN\nnew ctx: size=64:48:20\n  DONE\n"
                       "upload catalog ...free ctx\nfree mod\nfree end\n"
                       "fatal: connect: Connection refused\n");

    // 8-bit samples and a cube size of whole blocks in z.
    fs::remove_all(f.work);
    res = f.prepare(plugin.string(), {"--plugin-args", "type=1", "-s", "64:64:16"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.err.find("Output cubes: 8 bit, 64*64*16 voxels"), std::string::npos) << res.err;
    auto state = read_file(f.work / "state");
    EXPECT_NE(state.find("\nbps 8\ncubesizes 64:64:16\n"), std::string::npos) << state;
}

TEST(Plugin, RefusedPlugins)
{
    work_fixture f;
    const std::string p = plugin.string(), none = (f.dir / "none.so").string();
    const std::string unloaded = "free ctx\nfree mod\nfree end\n";
    struct row {
        std::string plugin;
        std::vector<std::string> args;
        std::string tail; // the end of standard error
    } rows[] = {
        {none,
         {"--plugin-args", "a"},
         "fatal: cannot load plug-in: " + none +
             ": cannot open shared object file: No such file or directory\n"},
        {incomplete.string(),
         {"--plugin-args", "a"},
         "fatal: cannot load plug-in: " + incomplete.string() +
             ": undefined symbol: image_loader_context_load_voxels_downsample\n"},
        {p,
         {"--plugin-args", "null"},
         "new ctx: null\n" + unloaded +
             "fatal: cannot load plug-in: it opened no volume for 'null'\n"},
        {p,
         {"--plugin-args", "type=3"},
         "new ctx: type=3\n" + unloaded + "fatal: unsuported bps\n"},
        {p, {"--plugin-args", "size=64:0:20"}, unloaded + "fatal: plug-in sizes hold 0: 64/0/20\n"},
        {p,
         {"--plugin-args", "block=32:32:0"},
         unloaded + "fatal: plug-in block sizes hold 0: 32/32/0\n"},
        {p,
         {"--plugin-args", "res=0:1:1"},
         unloaded + "fatal: plug-in resolutions are not positive: 0/1/1\n"},
        {p,
         {"--plugin-args", "block=4294967295:4294967295:4294967295"},
         unloaded + "fatal: plug-in buffer too large\n"},
        {p,
         {"--plugin-args", "a", "-s", "64:64:12"},
         unloaded + "fatal: The cube depth 12 is not a multiple of the plug-in's block depth 8.\n"},
        {p, {}, "fatal: --plugin needs at least one --plugin-args value.\n"},
        {p,
         {"--plugin-args", "a\nb"},
         "fatal: Plug-in argument holds a line feed: 'a\nb'. Abort.\n"},
    };
    for (const auto& row : rows) {
        auto res = f.prepare(row.plugin, row.args);
        EXPECT_EQ(res.status, 1) << row.tail;
        ASSERT_GE(res.err.size(), row.tail.size()) << res.err;
        EXPECT_EQ(res.err.substr(res.err.size() - row.tail.size()), row.tail) << res.err;
        EXPECT_FALSE(fs::exists(f.work / "state")) << row.tail;
    }
}

// A state as the preparation writes it for the fixture's default volume, and a few log lines.
plugin_state fixture_state(const std::string& arg)
{
    plugin_state st;
    st.plugin = plugin.string();
    st.sizes = {64, 48, 20};
    st.spp = 1;
    st.bps = 16;
    st.cube_size = {32, 32, 16};
    st.resolution = {1, 1, 2};
    st.factors = {4, 4, 2};
    st.args = {arg, "second"};
    return st;
}

const std::string log_lines =
    "cube-needed ch00webm/z00000000/y00000000.x00000000.webm\ndownsample-ready 1\n";

TEST(Plugin, ResumedStateIsCheckedAndRead)
{
    vorn::test::temp_dir dir;
    {
        write_state_file(dir.path(), plugin_state_header(fixture_state("dsmax=32767")) + log_lines);
        std::ostringstream err;
        conversion_helper2 h;
        h.load_state(dir.path(), err);
        EXPECT_EQ(err.str(), "new ctx: dsmax=32767\n  DONE\n");
        EXPECT_EQ(h.block_sizes, (std::array<std::uint32_t, 3>{32, 32, 8}));
        EXPECT_EQ(h.ds_sizes, (std::array<std::uint32_t, 3>{16, 12, 10}));
        ASSERT_EQ(h.ds_volume.size(), 16u * 12 * 10 * 2);
        EXPECT_DOUBLE_EQ(h.ds_max, 32767 / 65535.0);
        EXPECT_EQ(h.state.log.mip_count, 1u);
        ASSERT_EQ(h.state.log.needed.size(), 1u);
        // The file is left at its end, for the run's log lines.
        h.file->append("downsample-ready 2\n");
        EXPECT_EQ(read_file(dir / "state").substr(read_file(dir / "state").size() - 38),
                  "downsample-ready 1\ndownsample-ready 2\n");
    }
    {
        auto st = fixture_state("type=1,dsmax=200");
        st.bps = 8;
        write_state_file(dir.path(), plugin_state_header(st));
        std::ostringstream err;
        conversion_helper2 h;
        h.load_state(dir.path(), err);
        EXPECT_EQ(h.ds_volume.size(), 16u * 12 * 10);
        EXPECT_DOUBLE_EQ(h.ds_max, 200 / 255.0);
    }

    // Refused states; "loaded" tells whether the plug-in had been loaded by then.
    struct row {
        std::string what;
        std::function<void(plugin_state&)> change;
        fs::perms mode;
        std::string message;
        bool loaded;
    } rows[] = {
        {"group may write",
         {},
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write,
         "refusing a state file that others may write: ",
         false},
        {"others may write",
         {},
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write,
         "refusing a state file that others may write: ",
         false},
        {"12 bits", [](plugin_state& s) { s.bps = 12; }, {}, "unsuported bps", false},
        {"pixel type 3", [](plugin_state& s) { s.args[0] = "type=3"; }, {}, "unsuported bps", true},
        {"other pixel type",
         [](plugin_state& s) { s.bps = 8; },
         {},
         "the plug-in's pixel type 2 does not match bps 8",
         true},
        {"other size",
         [](plugin_state& s) { s.sizes[2] = 21; },
         {},
         "the plug-in's volume size differs from the state's",
         true},
        {"partial blocks",
         [](plugin_state& s) { s.cube_size[2] = 12; },
         {},
         "the cube depth 12 is not a multiple of the plug-in's block depth 8",
         true},
        {"no context",
         [](plugin_state& s) { s.args[0] = "null"; },
         {},
         "cannot load plug-in: it opened no volume for 'null'",
         true},
        {"missing entry",
         [](plugin_state& s) { s.plugin = incomplete.string(); },
         {},
         "cannot load plug-in: " + incomplete.string() +
             ": undefined symbol: image_loader_context_load_voxels_downsample",
         false},
    };
    for (const auto& row : rows) {
        auto st = fixture_state("a");
        if (row.change)
            row.change(st);
        write_state_file(dir.path(), plugin_state_header(st) + log_lines);
        if (row.mode != fs::perms{})
            fs::permissions(dir / "state", row.mode);
        std::ostringstream err;
        conversion_helper2 h;
        try {
            h.load_state(dir.path(), err);
            ADD_FAILURE() << row.what << ": loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.message, 0), 0u)
                << row.what << ": " << e.what();
        }
        // A plug-in loaded and then refused is unloaded at once.
        EXPECT_EQ(err.str(),
                  row.loaded ? "new ctx: " + st.args[0] + "\nfree ctx\nfree mod\nfree end\n" : "")
            << row.what;
        EXPECT_EQ(h.module, nullptr) << row.what;
        fs::permissions(dir / "state", fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST(Plugin, BlockLoadsRunAtOnce)
{
    vorn::test::temp_dir dir;
    const fs::path stats = dir / "stats";
    std::ostringstream err;
    {
        // Each load waits until two run at once: a lock around the calls would keep it at one.
        image_loader_module m(plugin.string(), "meet=2,stats=" + stats.string(), err);
        std::vector<std::uint16_t> a(32 * 32 * 8), b(32 * 32 * 8);
        std::thread t([&] { m.load_voxels({0, 0, 0}, a.data(), 64, 2048); });
        m.load_voxels({32, 32, 8}, b.data(), 64, 2048);
        t.join();
        // Voxel (3, 2, 1) of the block at (32, 32, 8) is the gradient's x + 3y + 7z + 1; past
        // the volume's height (48) the block stays as it was handed over.
        EXPECT_EQ(b[3 + 32 * (2 + 32 * 1)], 35 + 3 * 34 + 7 * 9 + 1);
        EXPECT_EQ(b[3 + 32 * (20 + 32 * 1)], 0);
    }
    EXPECT_EQ(err.str(),
              "new ctx: meet=2,stats=" + stats.string() + "\nfree ctx\nfree mod\nfree end\n");
    // The plug-in writes its counts when its context is freed.
    EXPECT_EQ(read_file(stats), "loads 2\nmax_running 2\nrepeats 0\n");
}

} // namespace
