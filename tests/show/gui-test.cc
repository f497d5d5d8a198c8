// The real vorn-show on the virtual X server the test runs under, driven with xdotool and
// captured with ImageMagick: title, dialogs, keys, the end of the program, and the window size
// kept in its settings across runs.
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <future>
#include <gtest/gtest.h>

namespace {

using vorn::test::run_result;
using vorn::test::run_tool;

const std::string show_bin = VORN_SHOW_BIN;

// The first shown window whose name matches the pattern, waiting for it up to a bound; empty when
// none appears.
std::string find_window(const std::string& pattern)
{
    auto r = run_tool("timeout",
                      {"20", "xdotool", "search", "--sync", "--onlyvisible", "--name", pattern});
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
    // Starts the program; its end is read with finish().
    void start(std::vector<std::string> args, const std::string& schema_dir)
    {
        std::vector<std::string> env = {"VORN_DEBUG=1", "GSETTINGS_BACKEND=keyfile",
                                        "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                        "GSETTINGS_SCHEMA_DIR=" + schema_dir};
        run = std::async(std::launch::async,
                         [args, env] { return run_tool(show_bin, args, {.env = env}); });
    }
    // A test that failed half-way leaves the program running: its X connection is cut, which
    // ends it, so that the test does not wait for it.
    void TearDown() override
    {
        if (run.valid() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            run_tool("xdotool", {"search", "--name", "Vorn", "windowkill"});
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
