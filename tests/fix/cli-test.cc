// The real vorn-fix program: its options, usage errors, --help and --version, the configuration
// keys and repository addresses. Rows whose command line is complete open the editor; those run
// on a virtual X server, where the window's title shows the address the editor connects to.
#include "vorn-test/loopback.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/temp-dir.hh"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using vorn::test::run_tool;

const std::string bin = VORN_FIX_BIN;

std::string usage_error(const std::string& msg)
{
    return "error: " + msg + "\ntry `" + bin + " --help' for more information.\n";
}

// Configuration files of a test directory, readable by their owner only (a password in a file
// that others may read draws a warning).
struct configs {
    vorn::test::temp_dir dir;
    std::string server;

    explicit configs(std::uint16_t port) : server("127.0.0.1:" + std::to_string(port))
    {
        std::filesystem::create_directories(dir / "home" / ".vorn");
        std::filesystem::create_directories(dir / "data-dir");
        put("user.cfg", "[client]\nuser=carol\nserver=" + server + "\n");
        put("nouser.cfg", "[client]\nserver=" + server + "\n");
        put("noport.cfg", "[client]\nserver=hostname:\n");
        put("nocolon.cfg", "[client]\nserver=host\n");
        put("badcert.cfg",
            "[client]\nuser=carol\nserver=" + server + "\ncertificate=missing.pem\n");
        put("data.nrrd", "");
    }
    void put(const std::string& name, const std::string& text)
    {
        dir.write(name, text);
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
    }
    std::vector<std::string> env() const { return {"HOME=" + (dir / "home").string()}; }
};

TEST(FixCli, HelpAndVersion)
{
    vorn::test::temp_dir dir;
    auto help = run_tool(bin, {"--help", "--bogus", "x", "y"}, {.dir = dir.path()});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, "usage: " + bin +
                            " [-c <cfg-file>] [-d <data>] <repo>\n"
                            "       edit the repository\n\n"
                            "   or: " +
                            bin +
                            " --help|--version\n"
                            "       display this help or version information, and exit\n\n"
                            "Manually edit tracing results.\n\n"
                            "Options:\n"
                            "   -c, --config <cfg-file> Load extra configuration file.\n"
                            "   -d, --data   <data>     Imaging data to use.\n\n"
                            "Arguments:\n"
                            "   <repo>               Upload to this repository.\n"
                            "                        :format: [[user@]host:port/]repo-id\n\n"
                            "Vorn 1.1.0.11\n"
                            "Homepage: <https://vorn.example.org/>\n");
    auto version = run_tool(bin, {"r", "--version"}, {.dir = dir.path()});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "fix (Vorn) 1.1.0.11\n");
}

// Every row fails before any window exists, so no display is needed.
TEST(FixCli, UsageErrorsAndConfiguration)
{
    vorn::test::refused_port rp;
    configs c(rp.port());
    // The default configuration completes what <repo> and -c leave open.
    c.put("home/.vorn/config", "[client]\nuser=dave\nserver=" + c.server + "\n");
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<row> rows = {
        {{"-c", "user.cfg"}, usage_error("argument <repo> missing")},
        {{"a", "b"}, usage_error("too many arguments")},
        {{"--bogus", "--help"}, usage_error("unrecognized option `--bogus'")},
        {{"r", "-c"}, usage_error("option `-c' requires an argument")},
        {{"-d"}, usage_error("option `-d' requires an argument")},
        {{"u@h:0/r"}, usage_error("PORT out of range")},
        {{"a b"}, usage_error("invalid char")},
        {{"-c", "absent.cfg", "r"}, usage_error("in config file: Failed to open: \"absent.cfg\"")},
        {{"-c", "noport.cfg", "u@r"},
         usage_error("in config file: Failed to parse `client.server', empty PORT: hostname:")},
        {{"-c", "nocolon.cfg", "u@r"},
         usage_error("in config file: Failed to parse `client.server': host")},
        // Everything but the data is complete: from -c for a bare repository id, or from the
        // default file; the data path is checked last.
        {{"-c", "user.cfg", "-d", "data-dir", "r"}, usage_error("non-existent <data>")},
        {{"-d", "data-dir", "r"}, usage_error("non-existent <data>")},
        {{"-d", "absent.nrrd", "-c", "nouser.cfg", "r"}, usage_error("non-existent <data>")},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto res = run_tool(bin, rows[i].args, {.dir = c.dir.path(), .env = c.env()});
        EXPECT_EQ(res.status, 1) << "row " << i;
        EXPECT_EQ(res.err, rows[i].err) << "row " << i;
        EXPECT_EQ(res.out, "") << "row " << i;
    }

    // Without a default file the address lacks what no file gave.
    std::filesystem::remove(c.dir / "home/.vorn/config");
    for (const auto& [args, msg] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"r"}, "in <repo>: missing HOST"},
             {{c.server + "/r"}, "in <repo>: missing USER"},
             {{"-c", "nouser.cfg", "r"}, "in <repo>: missing USER"}}) {
        auto res = run_tool(bin, args, {.dir = c.dir.path(), .env = c.env()});
        EXPECT_EQ(res.status, 1) << args.back();
        EXPECT_EQ(res.err, usage_error(msg)) << args.back();
    }
}

// Runs the editor until a window titled by the regular expression shows; false when none does
// within the bound. The screen is then saved as the screenshot shot for a person to look at.
bool window_shows(const std::vector<std::string>& args, const std::string& title, const char* shot)
{
    vorn::test::tool_process p(bin, args);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (run_tool("xdotool", {"search", "--onlyvisible", "--name", title},
                     {.discard_output = true})
                .status == 0) {
            const auto file = vorn::test::screenshot_path(shot).toStdString();
            EXPECT_EQ(run_tool("import", {"-window", "root", file}).status, 0);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The complete command lines: the editor opens for the address, the user of <repo> winning over
// the configuration's, and a certificate that cannot be loaded ends the start; with no argument
// at all the login dialog opens.
TEST(FixCliGui, CompletedAddressReachesTheWindow)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X display (the variant of this test on a virtual X server)";
    vorn::test::refused_port rp;
    configs c(rp.port());
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(c.dir.path());
    ::setenv("HOME", (c.dir / "home").c_str(), 1);
    const std::string at = "@127\\.0\\.0\\.1:" + std::to_string(rp.port()) + "/r";
    // The password is asked for once the canvas is ready.
    EXPECT_TRUE(window_shows({"-c", "user.cfg", "r"}, "^carol" + at, "fix-start-args"));
    EXPECT_TRUE(window_shows({"-c", "user.cfg", "-d", "data.nrrd", "bob@" + c.server + "/r"},
                             "^Authentication Required", "fix-start-password"));
    EXPECT_TRUE(
        window_shows({"-c", "user.cfg", "bob@" + c.server + "/r"}, "^bob" + at, "fix-start-user"));
    // Without arguments the login dialog opens.
    EXPECT_TRUE(window_shows({}, "^Login", "fix-start-login"));

    auto res = run_tool(bin, {"-c", "badcert.cfg", "r"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("error: cannot load certificates from missing.pem: No such file or "
                           "directory\ntry `"),
              std::string::npos)
        << res.err;
    std::filesystem::current_path(old);
}

} // namespace
