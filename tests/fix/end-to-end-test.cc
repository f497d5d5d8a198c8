// The real vorn-fix against the real vorn-gather on a virtual X server: a small generated
// volume (an overview NRRD file and close-up WebM cubes encoded with ffmpeg's libvpx-vp9, with
// its catalog) uploaded with curl under the Basic credentials of a tier-0 account; the editor
// opened with a repository address and a configuration file, its password typed into the
// prompt, and once without arguments through the login dialog; the cubes arrive. In the first
// run the keys of the actions trace: Connect to a picked target, Extend, End, a highlight,
// Examined and End again; vorn-export's SWC of the repository then holds the new nodes under the
// ids the server gave them. Screenshots for a person to look at.
#include "vorn-test/run-tool.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/swc-text.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/catalog.hh"
#include "vorn/nrrd-output.hh"

#include <QColor>
#include <QImage>
#include <QPoint>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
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

// The root window's picture, kept as a screenshot for a person to look at.
QImage grab(const char* name)
{
    const QString path = vorn::test::screenshot_path(name);
    EXPECT_EQ(run_tool("import", {"-window", "root", path.toStdString()}).status, 0);
    return QImage(path);
}

// The yellow pixels (the marks of the positions and the candidate path) of the main view around
// `centre`, those within `away` pixels of it left out: how many, and their centre.
struct yellow {
    long count = 0;
    QPoint centre;
};
yellow yellow_near(const QImage& img, QPoint centre, int away = -1)
{
    long sx = 0, sy = 0;
    yellow out;
    for (int y = std::max(0, centre.y() - 100); y < std::min(img.height(), centre.y() + 100); ++y)
        for (int x = std::max(0, centre.x() - 150); x < std::min(img.width(), centre.x() + 150);
             ++x) {
            const QColor p = img.pixelColor(x, y);
            if (p.red() < 150 || p.green() < 150 || p.blue() > 60)
                continue;
            if (std::abs(x - centre.x()) <= away && std::abs(y - centre.y()) <= away)
                continue;
            sx += x;
            sy += y;
            ++out.count;
        }
    if (out.count > 0)
        out.centre = QPoint(int(sx / out.count), int(sy / out.count));
    return out;
}

void click(QPoint at)
{
    run_tool("xdotool",
             {"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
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

// The value ranges as vorn-convert writes them: fractions of the voxel type's maximum.
const char* const catalog = "[overview]\nlocation=ov.nrrd\nsize=64 64 16\n"
                            "direction=4 0 0 0 4 0 0 0 4\nrange=0 1\n"
                            "[closeup]\ncubesize=64 64 32\nrange=0 1\n"
                            "pattern=cubes/y<04u$y>.x<04u$x>.webm\nsize=128 128 32\n";

TEST(FixEndToEnd, UploadedVolumeReachesTheEditor)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (the variant of this test on a virtual X server)";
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
        ASSERT_TRUE(wait_line(fix.out(), "end render", seen)) << seen; // a frame with the cubes
        // The view centre is the current position (the volume's centre) while no target is
        // set: the current mark stands in the middle of the canvas. Without a window manager
        // the window stands at the screen's corner; its canvas's middle lies near (261, 316).
        const yellow current = yellow_near(grab("fix-e2e-connected"), QPoint(261, 316));
        ASSERT_GT(current.count, 0) << "no current mark";
        const QPoint c = current.centre;

        // Connect from the current position to a picked target inside the volume; the view
        // then orbits the target, and the current mark shows where the path starts.
        click(c - QPoint(50, 0));
        ASSERT_TRUE(wait_line(fix.out(), "end pick position", seen)) << seen;
        ASSERT_TRUE(wait_line(fix.out(), "end render", seen)) << seen;
        const yellow marks = yellow_near(grab("fix-e2e-target"), c, 20);
        ASSERT_GT(marks.count, 0) << "no current mark beside the target";
        const QPoint start = marks.centre;
        run_tool("xdotool", {"key", "c"});
        // The candidate path joins the two marks.
        bool drawn = false;
        for (int i = 0; i < 50 && !drawn; ++i)
            drawn = yellow_near(grab("fix-e2e-path"), c, 20).count > marks.count + 10;
        EXPECT_TRUE(drawn) << "no candidate path on the canvas";
        // Extend, pressed until the search's path is there: one commit, the editor's first in
        // the project, whose new nodes are numbered from 1.
        bool extended = false;
        for (int i = 0; i < 20 && !extended; ++i) {
            run_tool("xdotool", {"key", "space"});
            ASSERT_TRUE(wait_line(fix.out(), "start_extend", seen)) << seen;
            extended = wait_line(fix.out(), "commit res: ", seen, std::chrono::seconds(1));
        }
        ASSERT_TRUE(extended) << seen;
        EXPECT_NE(seen.find("commit res: 100\n"), std::string::npos) << seen;
        ASSERT_TRUE(wait_line(fix.out(), "finish_extend", seen)) << seen;

        // End at the path's far end, where Extend left the current position: "state=end".
        run_tool("xdotool", {"key", "e"});
        ASSERT_TRUE(wait_line(fix.out(), "commit res: ", seen)) << seen;
        ASSERT_TRUE(wait_line(fix.out(), "prepare ok", seen)) << seen;

        // The path's first vertex as the target (the view now orbits the far end, where the
        // target stood), its neuron highlighted, the highlight reset.
        click(start);
        ASSERT_TRUE(wait_line(fix.out(), "end pick position", seen)) << seen;
        run_tool("xdotool", {"key", "--delay", "100", "h", "n"});
        ASSERT_TRUE(wait_line(fix.out(), "highlight neuron: ", seen)) << seen;
        ASSERT_TRUE(wait_line(fix.out(), "end render", seen)) << seen;
        grab("fix-e2e-highlight");
        run_tool("xdotool", {"key", "--delay", "100", "h", "h"});
        ASSERT_TRUE(wait_line(fix.out(), "recache edges", seen)) << seen;
        // Examined: the path was proofread as it was found, so the current position moves to
        // the target; End there marks the first vertex.
        run_tool("xdotool", {"key", "--delay", "100", "w", "e"});
        ASSERT_TRUE(wait_line(fix.out(), "commit res: ", seen)) << seen;
        ASSERT_TRUE(wait_line(fix.out(), "prepare ok", seen)) << seen;
        EXPECT_EQ(seen.find("Error"), std::string::npos) << seen;
    }
    // The repository as vorn-export writes it: the path's nodes under the ids the server gave
    // them, from the volume's centre, where the path started.
    {
        const fs::path ecfg = home.write(
            "export.cfg",
            "[client]\ncertificate=" + (data.path / "certificate").string() + "\npassword=annpw\n");
        fs::permissions(ecfg, fs::perms::owner_read | fs::perms::owner_write);
        const auto r = run_tool(VORN_EXPORT_BIN,
                                {"-c", ecfg, "ann@127.0.0.1:" + std::to_string(srv.port) + "/vol",
                                 (home / "vol.swc").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto check = run_tool(
            "python3", {VORN_TEST_SOURCE_DIR "/tests/export/check-swc.py", home / "vol.swc"});
        EXPECT_EQ(check.out.substr(0, 3), "ok ") << check.out << check.err;
        const auto nodes = vorn::test::read_swc_text(vorn::test::read_file(home / "vol.swc")).nodes;
        ASSERT_GE(nodes.size(), 2u);
        EXPECT_EQ(nodes.begin()->first, 1);
        EXPECT_EQ(nodes.rbegin()->first, static_cast<long>(nodes.size()));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(nodes.at(1).xyz[i], i == 2 ? 16 : 64, 1) << i;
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
        ASSERT_TRUE(wait_line(fix.out(), "end render", seen)) << seen;
        grab("fix-e2e-login-dialog");
    }
    ::unsetenv("VORN_DEBUG");
}

} // namespace
