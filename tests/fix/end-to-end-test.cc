// The real vorn-fix against the real vorn-gather on a virtual X server: a small generated
// volume (an overview NRRD file and close-up WebM cubes encoded with ffmpeg's libvpx-vp9, with
// its catalog) uploaded with curl under the Basic credentials of a tier-0 account; the editor
// opened with a repository address and a configuration file, its password typed into the
// prompt, and once without arguments through the login dialog; the cubes arrive. Screenshots for
// a person to look at.
#include "vorn-test/run-tool.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/catalog.hh"
#include "vorn/nrrd-output.hh"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using vorn::test::run_tool;
using clock_type = std::chrono::steady_clock;

// Reads the program's output until a line holds `what`; false when none does within the bound.
// The lines read are kept in `seen`.
bool wait_line(std::FILE* out, const std::string& what, std::string& seen,
               std::chrono::seconds bound = std::chrono::seconds(40))
{
    const auto end = clock_type::now() + bound;
    const int fd = ::fileno(out);
    std::string line;
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c != '\n') {
            line += c;
            continue;
        }
        seen += line + '\n';
        if (line.find(what) != std::string::npos)
            return true;
        line.clear();
    }
    return false;
}

bool window_shows(const std::string& title)
{
    const auto end = clock_type::now() + std::chrono::seconds(60);
    while (clock_type::now() < end) {
        if (run_tool("xdotool", {"search", "--onlyvisible", "--name", title},
                     {.discard_output = true})
                .status == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void screenshot(const char* name)
{
    EXPECT_EQ(
        run_tool("import", {"-window", "root", vorn::test::screenshot_path(name).toStdString()})
            .status,
        0);
}

// The volume: an overview of 64 x 64 x 16 voxels of 4 um, and 128 x 128 x 32 voxels of 1 um in
// close-up cubes of 64 x 64 x 32, each a WebM file of 32 frames.
struct volume {
    vorn::test::temp_dir dir;
    std::vector<std::pair<std::string, fs::path>> files; // upload name, local file

    volume()
    {
        std::vector<unsigned char> ov(64 * 64 * 16);
        for (std::size_t i = 0; i < ov.size(); ++i)
            ov[i] = static_cast<unsigned char>((i % 64) * 4);
        vorn::nrrd_output::save_impl((dir / "ov.nrrd").string(), ov.data(), vorn::cube_type::u8, 64,
                                     64, 16);
        files.emplace_back("ov.nrrd", dir / "ov.nrrd");
        for (std::uint32_t y = 0; y < 128; y += 64)
            for (std::uint32_t x = 0; x < 128; x += 64) {
                std::string raw(64 * 64 * 32, '\0');
                for (std::size_t i = 0; i < raw.size(); ++i)
                    raw[i] = static_cast<char>(((i % 64) + x) ^ (((i / 64) % 64) + y));
                const fs::path in = dir.write("cube.gray", raw);
                const std::string name =
                    vorn::pattern_subst("cubes/y<04u$y>.x<04u$x>.webm", {x, y, 0});
                const fs::path out =
                    dir / ("c" + std::to_string(x) + "-" + std::to_string(y) + ".webm");
                vorn::test::tool_output("ffmpeg", {"-v",         "error",     "-y",   "-f",
                                                   "rawvideo",   "-pix_fmt",  "gray", "-s",
                                                   "64x64",      "-i",        in,     "-c:v",
                                                   "libvpx-vp9", "-lossless", "1",    "-pix_fmt",
                                                   "yuv420p",    "-threads",  "1",    out});
                files.emplace_back(name, out);
            }
    }
};

const char* const catalog = "[overview]\nlocation=ov.nrrd\nsize=64 64 16\n"
                            "direction=4 0 0 0 4 0 0 0 4\n"
                            "[closeup]\ncubesize=64 64 32\n"
                            "pattern=cubes/y<04u$y>.x<04u$x>.webm\nsize=128 128 32\n";

TEST(FixEndToEnd, UploadedVolumeReachesTheEditor)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (the xvfb-run variant of this test)";
    vorn::test::data_dir data({{"boss", 0, "bosspw"}, {"ann", 2, "annpw"}}, {{"vol", 1, ""}});
    vorn::test::server_proc srv(data.path);
    const std::string base = "https://127.0.0.1:" + std::to_string(srv.port);
    auto put = [&](const std::string& target, const fs::path& file) {
        const auto r =
            run_tool("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                              "--cacert", data.path / "certificate", "-u", "boss:bosspw", "-X",
                              "PUT", "--data-binary", "@" + file.string(), base + target});
        EXPECT_EQ(r.out, "200") << target;
    };
    volume v;
    for (const auto& [name, file] : v.files)
        put("/api/data/vol/" + name, file);
    put("/api/catalog/vol/d", v.dir.write("catalog", catalog));

    vorn::test::temp_dir home;
    fs::create_directories(home / ".vorn");
    const fs::path cfg =
        home.write("fix.cfg", "[client]\nuser=ann\nserver=127.0.0.1:" + std::to_string(srv.port) +
                                  "\ncertificate=" + (data.path / "certificate").string() + "\n");
    fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("VORN_DEBUG", "1", 1);
    std::string seen;
    {
        vorn::test::tool_process fix(VORN_FIX_BIN, {"-c", cfg, "vol"}, true);
        ASSERT_TRUE(window_shows("^Authentication Required"));
        run_tool("xdotool", {"type", "--delay", "20", "annpw"});
        run_tool("xdotool", {"key", "Return"});
        // The overview arrives in the global view; the close-up cubes once the mixed view is on.
        const auto asked = clock_type::now();
        ASSERT_TRUE(wait_line(fix.out(), "cube_out: 1", seen)) << seen;
        ASSERT_TRUE(window_shows("^ann@"));
        // The canvas has the keyboard once clicked (a click beside the volume picks nothing).
        run_tool("xdotool",
                 {"search", "--onlyvisible", "--name", "^ann@", "windowfocus", "--sync"});
        run_tool("xdotool", {"key", "--delay", "100", "v", "3"});
        ASSERT_TRUE(wait_line(fix.out(), "cube_out: 2", seen)) << seen;
        // No download waited for a second try with credentials.
        EXPECT_LT(clock_type::now() - asked, std::chrono::seconds(30));
        EXPECT_EQ(seen.find("error load cube"), std::string::npos) << seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a frame with the cubes
        screenshot("fix-e2e-connected");
    }
    // Without arguments, through the login dialog; the default configuration file names only
    // the certificate. OK on a field that is still empty puts the focus there.
    home.write(".vorn/config",
               "[client]\ncertificate=" + (data.path / "certificate").string() + "\n");
    fs::permissions(home / ".vorn/config", fs::perms::owner_read | fs::perms::owner_write);
    seen.clear();
    {
        vorn::test::tool_process fix(VORN_FIX_BIN, {}, true);
        ASSERT_TRUE(window_shows("^Login"));
        for (const std::string& text : {"127.0.0.1:" + std::to_string(srv.port) + "/vol",
                                        std::string("ann"), std::string("annpw")}) {
            run_tool("xdotool", {"key", "Return"});
            run_tool("xdotool", {"type", "--delay", "20", text});
        }
        run_tool("xdotool", {"key", "Return"});
        ASSERT_TRUE(wait_line(fix.out(), "cube_out: 1", seen)) << seen;
        EXPECT_EQ(seen.find("error load cube"), std::string::npos) << seen;
        ASSERT_TRUE(window_shows("^ann@"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screenshot("fix-e2e-login-dialog");
    }
    ::unsetenv("VORN_DEBUG");
}

} // namespace
