// The real vorn-show on the virtual X server the test runs under, driven with xdotool and
// captured with ImageMagick: title, dialogs, keys, the end of the program, and the window size
// kept in its settings across runs.
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <future>
#include <gtest/gtest.h>
#include <iostream>

namespace {

using vorn::test::run_result;
using vorn::test::run_tool;

const std::string show_bin = VORN_SHOW_BIN;

// The first shown window whose name matches the pattern, waiting for it up to a bound; empty when
// none appears.
std::string find_window(const std::string& pattern)
{
    auto r = run_tool("timeout",
                      {"30", "xdotool", "search", "--sync", "--onlyvisible", "--name", pattern});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

// Waits, up to a bound, until no shown window matches the pattern.
bool window_gone(const std::string& pattern)
{
    for (int i = 0; i < 200; i++)
        if (run_tool("xdotool", {"search", "--onlyvisible", "--name", pattern}).status != 0)
            return true;
    return false;
}

void keys(const std::string& win, const std::string& key)
{
    ASSERT_EQ(run_tool("xdotool", {"windowfocus", "--sync", win}).status, 0);
    ASSERT_EQ(run_tool("xdotool", {"key", "--clearmodifiers", key}).status, 0);
}

class ShowGui : public ::testing::Test {
protected:
    // Starts the program; its end is read with finish(). It runs under a time bound, so that a
    // program that never shows its window cannot hold the test until ctest gives up on it.
    void start(std::vector<std::string> args, const std::string& schema_dir)
    {
        launch(std::move(args), {"VORN_DEBUG=1", "GSETTINGS_BACKEND=keyfile",
                                 "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                 "GSETTINGS_SCHEMA_DIR=" + schema_dir});
    }
    void launch(std::vector<std::string> args, std::vector<std::string> env)
    {
        args.insert(args.begin(), {"50", show_bin});
        run = std::async(std::launch::async,
                         [args, env] { return run_tool("timeout", args, {.env = env}); });
    }
    // A test that failed half-way leaves the program running: its X connection is cut, which
    // ends it. Its debug log then tells what it was doing.
    void TearDown() override
    {
        if (!run.valid())
            return;
        if (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            run_tool("xdotool", {"search", "--name", "Vorn", "windowkill"});
        run_result r = run.get();
        if (HasFailure())
            std::cerr << "vorn-show ended with status " << r.status << ", its log:\n" << r.err;
    }
    run_result finish()
    {
        EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return run.get();
    }
    std::filesystem::path keyfile() const
    {
        return dir.path() / "config" / "glib-2.0" / "settings" / "keyfile";
    }
    void set_size(const std::string& size)
    {
        std::filesystem::create_directories(keyfile().parent_path());
        vorn::test::write_file(keyfile(),
                               "[org/vornproject/Vorn/Show]\nwindow-size=" + size + "\n");
    }
    std::string saved_size() const
    {
        std::string k = vorn::test::read_file(keyfile());
        auto p = k.find("window-size=");
        return p == std::string::npos ? "" : k.substr(p + 12, k.find('\n', p) - p - 12);
    }

    vorn::test::temp_dir dir;
    std::future<run_result> run;
    const std::string schemas = std::getenv("VORN_SHOW_SCHEMA_DIR");
};

TEST_F(ShowGui, WindowDialogsKeysAndTheSizeKept)
{
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 3 10 0 0 1 1\n#Vorn!1@root\n");
    auto b = dir.write("b.swc", "1 1 0 0 0 1 -1\n");
    auto c = dir.write("c.swc", "7 1 5 5 0 1 -1\n");
    set_size("(900, 640)");
    start({a.string(), "-d", b.string(), c.string()}, schemas);
    std::string win = find_window("^Vorn$");
    ASSERT_FALSE(win.empty()) << "no window named Vorn";

    // The screenshot is kept in the build tree to be looked at. It is taken again until the
    // side panel has been drawn (the X server's root is black too); the canvas clears to black.
    auto shot = std::filesystem::path(VORN_TEST_BINARY_DIR) / "show-gui-test.png";
    auto pixel = [&](int x, int y) {
        return vorn::test::tool_output("convert",
                                       {shot.string(), "-crop",
                                        "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                        "-format", "%[hex:p{0,0}]", "info:"})
            .substr(0, 6);
    };
    std::string panel;
    for (int i = 0; i < 50 && (panel.empty() || panel == "000000"); i++) {
        ASSERT_EQ(run_tool("import", {"-window", "root", shot.string()}).status, 0);
        panel = pixel(800, 600);
    }
    EXPECT_NE(panel, "000000");
    EXPECT_EQ(pixel(200, 300), "000000");

    keys(win, "e");
    keys(win, "F1");
    std::string about = find_window("^About Vorn$");
    ASSERT_FALSE(about.empty());
    keys(about, "Escape");
    EXPECT_TRUE(window_gone("^About Vorn$"));
    keys(win, "ctrl+F1");
    std::string sc = find_window("^Shortcuts$");
    ASSERT_FALSE(sc.empty());
    keys(sc, "Escape");
    EXPECT_TRUE(window_gone("^Shortcuts$"));
    keys(win, "ctrl+w");
    run_result r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("hide clicked"), std::string::npos);
    EXPECT_EQ(saved_size(), "(900, 640)") << "restored, then saved on close";
}

// The real program in playback mode: it reads the archive, shows the commit panel and ends
// cleanly; the picture is kept to be looked at.
TEST_F(ShowGui, PlaybackStartsAndEnds)
{
    using vorn::test::at;
    const std::string repo = (dir.path() / "p.repo").string();
    {
        vorn::test::archive_builder b(repo);
        b.add("ann", 1'700'000'000'000ull, vorn::test::edge({}, {}, {at(0, 0, 0), at(50, 0, 0)}));
        b.add("bob", 1'700'000'060'000ull,
              vorn::delta<vorn::delta_type::add_prop_>{{1, 0}, {}, "root=n"});
        b.close();
    }
    start({"-p", repo}, schemas);
    std::string win = find_window("^Vorn$");
    ASSERT_FALSE(win.empty());
    auto shot =
        std::filesystem::path(VORN_TEST_BINARY_DIR) / "screenshots" / "show-gui-playback.png";
    std::filesystem::create_directories(shot.parent_path());
    ASSERT_EQ(run_tool("import", {"-window", win, shot.string()}).status, 0);
    keys(win, "ctrl+q");
    run_result r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("load data finished"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Failed"), std::string::npos) << r.err;
}

TEST_F(ShowGui, QuitAndSizesThatAreIgnored)
{
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n");
    set_size("(0, 0)");
    start({a.string()}, schemas);
    std::string win = find_window("^Vorn$");
    ASSERT_FALSE(win.empty());
    keys(win, "ctrl+q");
    run_result r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string size = saved_size();
    EXPECT_NE(size, "(0, 0)");
    int w = 0, h = 0;
    EXPECT_EQ(std::sscanf(size.c_str(), "(%d, %d)", &w, &h), 2) << size;
    EXPECT_GE(w, 640);
    EXPECT_GE(h, 480);

    // Without the schema nothing is read or saved, and nothing fails.
    std::filesystem::remove(keyfile());
    start({a.string()}, (dir.path() / "no-schemas").string());
    win = find_window("^Vorn$");
    ASSERT_FALSE(win.empty());
    keys(win, "ctrl+q");
    r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(keyfile()));
}

} // namespace

namespace {

// A capture of the whole screen: the pixel (x, y) as "rrggbb" text is too slow for a search,
// so the picture is read as raw RGB bytes once.
struct screen {
    int w = 0, h = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const
    {
        auto p = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (std::size_t(y) * w + x);
        return {p[0], p[1], p[2]};
    }
};

screen grab(const std::filesystem::path& png)
{
    EXPECT_EQ(run_tool("import", {"-window", "root", png.string()}).status, 0);
    screen s;
    std::string size = vorn::test::tool_output("identify", {"-format", "%w %h", png.string()});
    std::sscanf(size.c_str(), "%d %d", &s.w, &s.h);
    s.rgb = vorn::test::tool_output("convert", {png.string(), "-depth", "8", "rgb:-"});
    return s;
}

TEST_F(ShowGui, ClickSelectsANodeAndADragTurnsTheView)
{
    auto a =
        dir.write("a.swc", "1 1 0 0 0 1 -1\n2 1 0 0 100 1 1\n3 1 40 0 100 1 2\n#Vorn!1@root\n");
    start({a.string()}, schemas);
    std::string win = find_window("^Vorn$");
    ASSERT_FALSE(win.empty());
    auto shot = std::filesystem::path(VORN_TEST_BINARY_DIR) / "screenshots" / "show-gui-pick.png";
    std::filesystem::create_directories(shot.parent_path());
    // The root's red disc is the leftmost red on the screen; taken again until it is drawn.
    int rx = -1, ry = -1;
    screen before;
    for (int i = 0; i < 50 && rx < 0; i++) {
        before = grab(shot);
        for (int x = 0; x < before.w && rx < 0; x++)
            for (int y = 0; y < before.h; y++) {
                auto p = before.at(x, y);
                if (p[0] >= 150 && p[1] <= 40 && p[2] <= 40) {
                    rx = x + 1;
                    ry = y;
                    break;
                }
            }
    }
    ASSERT_GE(rx, 0) << "no reconstruction drawn";
    ASSERT_EQ(run_tool("xdotool", {"mousemove", "--sync", std::to_string(rx), std::to_string(ry),
                                   "click", "1"})
                  .status,
              0);
    // A drag from the middle of the links' box turns the view.
    const int cx = rx + 120, cy = ry - 40;
    ASSERT_EQ(
        run_tool("xdotool", {"mousemove", "--sync", std::to_string(cx), std::to_string(cy),
                             "mousedown", "1", "mousemove", "--sync", std::to_string(cx + 20),
                             std::to_string(cy + 5), "mousemove", "--sync", std::to_string(cx + 60),
                             std::to_string(cy + 30), "mouseup", "1"})
            .status,
        0);
    // Compared where the links were, below the node overlay that the click opened.
    auto region_differs = [&](const screen& after) {
        for (int y = std::max(0, ry - 100); y < std::min(before.h, ry + 20); y++)
            for (int x = std::max(0, rx - 5); x < std::min(before.w, rx + 400); x++)
                if (after.at(x, y) != before.at(x, y))
                    return true;
        return false;
    };
    bool changed = false;
    for (int i = 0; i < 50 && !changed; i++)
        changed = region_differs(grab(shot));
    EXPECT_TRUE(changed) << "the drag left the canvas as it was";
    keys(win, "ctrl+q");
    run_result r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("show node: 1\n"), std::string::npos) << r.err.substr(0, 4000);
    EXPECT_NE(r.err.find("button motion"), std::string::npos);
}

// A broken shader put over the bundle's: the program keeps running, the canvas reports the
// failure, and the driver's log names the line of the file itself (the defines inserted after
// the version line do not shift it).
TEST_F(ShowGui, BrokenShaderLeavesTheProgramRunning)
{
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n");
    auto glsl = dir.path() / "glsl";
    std::filesystem::create_directories(glsl);
    vorn::test::write_file(glsl / "edge.frag", "#version 330 core\n"
                                               "layout(location = 0) out vec4 fColor;\n"
                                               "void main()\n"
                                               "{\n"
                                               "    fColor = vec4(1.0) + ;\n"
                                               "}\n");
    launch({a.string()},
           {"VORN_DEBUG=1", "GSETTINGS_SCHEMA_DIR=" + schemas, "GSETTINGS_BACKEND=memory",
            "G_RESOURCE_OVERLAYS=/org/vornproject/Vorn/Show/glsl=" + glsl.string()});
    std::string win = find_window("^Vorn$");
    ASSERT_FALSE(win.empty());
    keys(win, "e");
    keys(win, "ctrl+q");
    run_result r = finish();
    EXPECT_EQ(r.status, 0) << r.err;
    auto at = r.err.find("canvas error: failed to setup OpenGL: ");
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 4000);
    std::string log = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(log.find("0:5("), std::string::npos) << log;
    EXPECT_NE(r.err.find("vshader: "), std::string::npos);
    EXPECT_NE(r.err.find("hide clicked"), std::string::npos) << "still serving its keys";
}

} // namespace
