// The real vorn-start program on the virtual X server that with-xvfb gives this test program,
// driven with xdotool: a module that starts, and modules that cannot be started.
#include "vorn-test/run-tool.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/temp-dir.hh"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using vorn::test::run_tool;
using vorn::test::tool_process;

namespace {

const std::string start_bin = VORN_START_BIN;

// Polls pred every 20 ms until it holds or limit has passed; gives whether it held.
bool poll_until(const std::function<bool()>& pred,
                std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string xdotool(const std::vector<std::string>& args)
{
    return vorn::test::tool_output("xdotool", args);
}

// The id of a visible window whose whole title matches the pattern, or empty.
std::string shown_window(const std::string& title)
{
    auto r = run_tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
    return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

// The id of the visible window with this title, once there is one; empty after the bound.
std::string find_window(const std::string& title)
{
    std::string id;
    poll_until([&] { return !(id = shown_window(title)).empty(); });
    return id;
}

// Whether the windows with this title have gone within the bound (those of a program that has
// ended go once the X server has seen it disconnect).
bool window_gone(const std::string& title)
{
    return poll_until([&] { return shown_window(title).empty(); });
}

// Row 0 or 1 of the start window's list: the list starts below the menu bar (about 32 pixels
// down) and each row is two text lines high (about 34 pixels); the point lies near the middle of
// the row.
void double_click_row(const std::string& window, int row)
{
    xdotool({"mousemove", "--window", window, "60", std::to_string(48 + row * 34)});
    xdotool({"click", "--repeat", "2", "--delay", "50", "1"});
}

// The process's state letter from /proc ('Z' once it has ended and waits to be reaped), or 0
// when there is no such process.
char process_state(pid_t pid)
{
    std::string stat = vorn::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits, within the bound, for the end of the program and gives its exit status (-2 when it is
// still running after the bound).
int bounded_wait(tool_process& p)
{
    if (!poll_until([&] { return process_state(p.pid()) == 'Z'; }))
        return -2;
    return p.wait();
}

// Saves the top left of the virtual screen (Xvfb keeps it as an XWD file) as the screenshot
// name.
void screenshot(const std::string& name)
{
    const char* screen = std::getenv("VORN_XVFB_SCREEN");
    ASSERT_TRUE(screen) << "VORN_XVFB_SCREEN is not set";
    QByteArray xwd = QByteArray::fromStdString(vorn::test::read_file(screen));
    auto field = [&](int i) {
        const auto* p = reinterpret_cast<const unsigned char*>(xwd.constData()) + 4 * i;
        return (quint32{p[0]} << 24) | (quint32{p[1]} << 16) | (quint32{p[2]} << 8) | p[3];
    };
    ASSERT_GE(xwd.size(), 100) << screen;
    quint32 header = field(0), depth = field(3), width = field(4), height = field(5),
            order = field(7), bpp = field(11), line = field(12), ncolors = field(19);
    // The layout Xvfb uses on this machine: 24-bit colour in 32-bit little-endian pixels.
    ASSERT_TRUE(depth == 24 && bpp == 32 && order == 0) << depth << " " << bpp << " " << order;
    qsizetype offset = header + 12 * ncolors;
    ASSERT_GE(xwd.size(), offset + qsizetype(line) * height);
    QImage image(reinterpret_cast<const uchar*>(xwd.constData()) + offset, int(width), int(height),
                 int(line), QImage::Format_RGB32);
    EXPECT_TRUE(
        vorn::test::save_screenshot(image.copy(0, 0, 400, 400), QString::fromStdString(name)))
        << name;
}

// Stands in for a module: records how it was started (arguments, parent, the /proc stat line
// with its process group and session), then becomes "sleep" until the test ends it. The
// descriptors and signals are read from the sleeping process itself: the shell keeps handles
// of its own (the script, saved redirections) and blocks signals while it waits.
const char* const fake_module = "#!/bin/sh\n"
                                "m=\"$0.marker\"\n"
                                "echo \"args $#\" > \"$m.part\"\n"
                                "echo \"ppid $PPID\" >> \"$m.part\"\n"
                                "cat /proc/$$/stat >> \"$m.part\"\n"
                                "mv \"$m.part\" \"$m\"\n"
                                "exec sleep 600\n";

// A copy of vorn-start in a directory of its own, with the modules beside it.
struct installation {
    explicit installation(const char* dir_name = "bin") : dir(tmp / dir_name)
    {
        fs::create_directory(dir);
        fs::copy_file(start_bin, dir / "vorn-start");
    }
    fs::path module(const std::string& name, fs::perms perms = fs::perms(0755))
    {
        auto path = dir / ("vorn-" + name);
        vorn::test::write_file(path, fake_module);
        fs::permissions(path, perms);
        return path;
    }
    vorn::test::temp_dir tmp;
    fs::path dir;
};

// Ends the fake module's process group when its marker says it ran, whatever the test's outcome.
struct module_reaper {
    fs::path marker;
    ~module_reaper()
    {
        std::istringstream in(vorn::test::read_file(marker));
        std::string word;
        pid_t pid = -1;
        in >> word >> word >> word >> word >> pid;
        if (pid > 0 && ::kill(-pid, SIGTERM) != 0)
            ::kill(pid, SIGTERM);
    }
};

class StartProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("VORN_TEST_XVFB"))
            GTEST_SKIP() << "Xvfb was not found when the build was configured (the package "
                            "xvfb in scripts/debian-packages has it)";
        if (run_tool("xdotool", {"version"}).status != 0)
            GTEST_SKIP() << "xdotool is not installed (scripts/debian-packages lists it)";
    }
};

TEST_F(StartProcess, DoubleClickStartsTheModuleDetached)
{
    installation inst;
    fs::path proofread = inst.module("proofread");
    fs::path marker = proofread.string() + ".marker";
    module_reaper reaper{marker};

    // vorn-start inherits a descriptor without close-on-exec, a blocked and an ignored signal;
    // none of them may reach the module.
    int planted = ::open((inst.tmp / "planted").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(planted, 3);
    sigset_t usr2, old_mask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);
    auto old_usr1 = std::signal(SIGUSR1, SIG_IGN);
    auto start = std::make_unique<tool_process>((inst.dir / "vorn-start").string(),
                                                std::vector<std::string>{});
    const pid_t start_pid = start->pid();
    std::signal(SIGUSR1, old_usr1);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::close(planted);

    std::string window = find_window("Start");
    ASSERT_FALSE(window.empty()) << "no start window";
    screenshot("start-process-window");
    double_click_row(window, 0);

    ASSERT_TRUE(poll_until([&] { return fs::exists(marker); })) << "the module did not start";
    EXPECT_EQ(bounded_wait(*start), 0);
    EXPECT_TRUE(window_gone("Start"));
    std::istringstream in(vorn::test::read_file(marker));
    std::string word, stat_line;
    int args = -1;
    pid_t ppid = -1, pid = -1, pgrp = -1, sid = -1;
    in >> word >> args >> word >> ppid >> pid;
    std::getline(in, stat_line);
    std::istringstream stat(stat_line.substr(stat_line.rfind(')') + 1));
    stat >> word >> word >> pgrp >> sid;
    EXPECT_EQ(args, 0);
    EXPECT_EQ(ppid, start_pid); // started by vorn-start itself, not through a shell
    EXPECT_EQ(sid, pid) << "no session of its own";
    EXPECT_EQ(pgrp, pid) << "no process group of its own";

    // The module is still running: the program it became holds only 0-2 and has no signal
    // blocked or ignored.
    std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(poll_until([&] { return vorn::test::read_file(proc + "/comm") == "sleep\n"; }));
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator(proc + "/fd"))
        fds.push_back(e.path().filename().string() + " " + fs::read_symlink(e.path()).string());
    std::sort(fds.begin(), fds.end());
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fds[i].substr(0, 2), std::to_string(i) + " ");
    std::string status = vorn::test::read_file(proc + "/status");
    auto mask = [&](const char* key) {
        auto at = status.find(std::string{"\n"} + key + ":\t");
        return at == std::string::npos ? ~0ull
                                       : std::stoull(status.substr(at + 9, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
    // Signals 32 and 33 are the C library's own: its spawn leaves them ignored in the child, and
    // the program's C library takes them over. Every other signal has its default action.
    EXPECT_EQ(mask("SigIgn") & ~0x180000000ull, 0u) << status;
}

TEST_F(StartProcess, ModuleThatCannotStartKeepsTheWindow)
{
    struct row {
        const char* what;
        const char* dir_name;
        bool present;
        fs::perms perms;
    };
    const row rows[] = {
        {"no vorn-fix", "bin", false, fs::perms(0755)},
        {"vorn-fix not executable", "bin", true, fs::perms(0644)},
        {"not run from a bin directory", "tools", true, fs::perms(0755)},
    };
    bool first = true;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        installation inst{r.dir_name};
        fs::path marker = (inst.dir / "vorn-fix.marker");
        module_reaper reaper{marker};
        if (r.present)
            inst.module("fix", r.perms);
        tool_process start((inst.dir / "vorn-start").string(), {});
        std::string window = find_window("Start");
        ASSERT_FALSE(window.empty()) << "no start window";
        double_click_row(window, 1);

        std::string box = find_window("Error");
        ASSERT_FALSE(box.empty()) << "no error box";
        if (first)
            screenshot("start-process-error");
        first = false;
        EXPECT_FALSE(fs::exists(marker)) << "the module ran";
        xdotool({"windowfocus", box});
        xdotool({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(window_gone("Error")) << "the box stayed";
        EXPECT_NE(process_state(start.pid()), 'Z') << "the start window went away";
        EXPECT_EQ(find_window("Start"), window);
        if (r.present && r.perms == fs::perms(0644))
            screenshot("start-process-greyed");

        // The row stays off, even with a program there now that would run: a second double
        // click starts nothing and shows no box. The about dialog, asked for from the keyboard
        // after it, shows that the window has handled the click (a box would block the key).
        inst.module("fix");
        double_click_row(window, 1);
        xdotool({"windowfocus", window});
        xdotool({"key", "--clearmodifiers", "shift+F1"});
        EXPECT_FALSE(find_window("About.*").empty()) << "no about dialog";
        EXPECT_EQ(shown_window("Error"), "");

        // Quit from the keyboard closes the dialog with the window and ends the program normally.
        xdotool({"windowfocus", window});
        xdotool({"key", "--clearmodifiers", "ctrl+q"});
        EXPECT_EQ(bounded_wait(start), 0);
        EXPECT_FALSE(fs::exists(marker)) << "the module ran";
        ASSERT_TRUE(window_gone("Start"));
    }
}

} // namespace
