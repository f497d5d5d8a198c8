// The real vorn-proofread program: its options, usage errors, --help and --version, the
// configuration keys and repository addresses. Rows whose command line is complete open the
// window; those run on a virtual X server, where the window's title shows the address.
#include "vorn-test/loopback.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/temp-dir.hh"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using vorn::test::run_tool;

const std::string bin = VORN_PROOFREAD_BIN;

std::string usage_error(const std::string& msg)
{
    return "error: " + msg + "\ntry `" + bin + " --help' for more information.\n";
}

// Configuration files of a test directory, readable by their owner only.
struct configs {
    vorn::test::temp_dir dir;
    std::string server;

    explicit configs(std::uint16_t port) : server("127.0.0.1:" + std::to_string(port))
    {
        std::filesystem::create_directories(dir / "home" / ".vorn");
        put("user.cfg", "[client]\nuser=carol\nserver=" + server + "\n");
        put("nouser.cfg", "[client]\nserver=" + server + "\n");
        put("pw.cfg", "[client]\npassword=secret\n");
        put("noport.cfg", "[client]\nserver=hostname:\n");
        put("nohost.cfg", "[client]\nserver=:1234\n");
        put("nocolon.cfg", "[client]\nserver=host\n");
        put("v6.cfg", "[client]\nuser=carol\nserver=::1:" + std::to_string(port) + "\n");
    }
    void put(const std::string& name, const std::string& text)
    {
        dir.write(name, text);
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
    }
    std::vector<std::string> env() const { return {"HOME=" + (dir / "home").string()}; }
};

TEST(ProofreadCli, HelpAndVersion)
{
    vorn::test::temp_dir dir;
    auto help = run_tool(bin, {"--help", "--bogus", "x", "y"}, {.dir = dir.path()});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, "usage: " + bin +
                            " [-c <cfg-file>] <repo>\n"
                            "       proofread the repository\n\n"
                            "   or: " +
                            bin +
                            " --help|--version\n"
                            "       display this help or version information, and exit\n\n"
                            "Proofread tracing results.\n\n"
                            "Options:\n"
                            "   -c, --config <cfg-file> Load extra configuration file.\n\n"
                            "Arguments:\n"
                            "   <repo>               Proofread this repository.\n"
                            "                        :format: [[user@]host:port/]repo-id\n\n"
                            "Vorn 1.1.0.11\n"
                            "Homepage: <https://vorn.example.org/>\n");
    auto version = run_tool(bin, {"r", "--version"}, {.dir = dir.path()});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n') + 1), "proofread (Vorn) 1.1.0.11\n");
}

// Every row fails before any window exists, so no display is needed.
TEST(ProofreadCli, UsageErrorsAndConfiguration)
{
    vorn::test::refused_port rp;
    configs c(rp.port());
    // A default file that cannot be parsed: read only where the rows need it.
    c.put("home/.vorn/config", "not an ini line\n");
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<row> rows = {
        {{"-c", "user.cfg"}, usage_error("argument <repo> missing")},
        {{"a", "b"}, usage_error("too many arguments")},
        {{"--bogus", "--help"}, usage_error("unrecognized option `--bogus'")},
        {{"-x", "r"}, usage_error("unrecognized option `-x'")},
        {{"r", "-c"}, usage_error("option `-c' requires an argument")},
        {{"u@h:0/r"}, usage_error("PORT out of range")},
        {{"a b"}, usage_error("invalid char")},
        {{"-c", "absent.cfg", "r"}, usage_error("in config file: Failed to open: \"absent.cfg\"")},
        {{"-c", "noport.cfg", "u@r"},
         usage_error("in config file: Failed to parse `client.server', empty PORT: hostname:")},
        {{"-c", "nohost.cfg", "u@r"},
         usage_error("in config file: Failed to parse `client.server', empty HOST: :1234")},
        {{"-c", "nocolon.cfg", "u@r"},
         usage_error("in config file: Failed to parse `client.server': host")},
        // The default file is read when -c leaves the password open.
        {{"-c", "user.cfg", "r"}, "in config file: "},
        // The last -c names the file that is read.
        {{"-c", "user.cfg", "-c", "absent.cfg", "r"},
         usage_error("in config file: Failed to open: \"absent.cfg\"")},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto res = run_tool(bin, rows[i].args, {.dir = c.dir.path(), .env = c.env()});
        EXPECT_EQ(res.status, 1) << "row " << i;
        if (rows[i].err == "in config file: ")
            EXPECT_EQ(res.err.rfind("error: in config file: ", 0), 0u) << res.err;
        else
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

// Runs the program until a window titled by the regular expression shows; false when none does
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

// The id of the visible window titled by the regular expression, waiting for it at most a
// minute; "" when none shows.
std::string shown_window(const std::string& title)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const auto r = run_tool("xdotool", {"search", "--onlyvisible", "--name", title});
        if (r.status == 0 && !r.out.empty())
            return r.out.substr(0, r.out.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Whether the process has ended (and waits to be reaped).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren, 3, ") Z") == 0;
}

// Runs the program until the window titled by the regular expression shows, types key into it
// (again every few seconds while the program runs on, as the window may not take keys yet) and
// returns the program's exit status; -1 when the window does not show or the program does not
// end within a minute.
int status_after_key(const std::vector<std::string>& args, const std::string& title,
                     const std::string& key)
{
    vorn::test::tool_process p(bin, args);
    const std::string id = shown_window(title);
    if (id.empty())
        return -1;
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(60);
    auto next_key = clock::now();
    while (!ended(p.pid())) {
        if (clock::now() > end)
            return -1;
        if (clock::now() >= next_key) {
            run_tool("xdotool", {"windowfocus", "--sync", id});
            run_tool("xdotool", {"key", key});
            next_key = clock::now() + std::chrono::seconds(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return p.wait();
}

// The programs of a GUI test run in the configuration directory, with its home; nothing listens
// on the server's port.
class ProofreadCliGui : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (the variant of this test on a virtual X server)";
        std::filesystem::current_path(c.dir.path());
        ::setenv("HOME", (c.dir / "home").c_str(), 1);
    }
    void TearDown() override { std::filesystem::current_path(old); }

    vorn::test::refused_port rp;
    configs c{rp.port()};
    const std::filesystem::path old = std::filesystem::current_path();
};

// The program ends with status 1 once a critical box or a declined retry has closed its window,
// and with 0 when the window closed otherwise (the password dialog cancelled).
TEST_F(ProofreadCliGui, ExitStatusAfterTheWindowCloses)
{
    EXPECT_EQ(status_after_key({"-c", "pw.cfg", "bob@nonexistent.invalid:1234/r"},
                               "^Critical Error$", "Return"),
              1);
    EXPECT_EQ(status_after_key({"-c", "pw.cfg", "bob@" + c.server + "/r"}, "^Error$", "Escape"), 1);
    EXPECT_EQ(status_after_key({"-c", "user.cfg", "r"}, "^Authentication Required", "Escape"), 0);
}

// The complete command lines open the window for the address: <repo> wins over -c, -c over the
// default file, and a command line that names everything never reads the default file.
TEST_F(ProofreadCliGui, CompletedAddressReachesTheWindow)
{
    const std::string at = "@127\\.0\\.0\\.1:" + std::to_string(rp.port()) + "/r";
    c.put("home/.vorn/config", "[client]\nuser=dave\nserver=" + c.server + "\n");
    EXPECT_TRUE(window_shows({"r"}, "^dave" + at, "proofread-start-default"));
    EXPECT_TRUE(window_shows({"-c", "user.cfg", "r"}, "^carol" + at, "proofread-start-args"));
    EXPECT_TRUE(
        window_shows({"-c", "user.cfg", "bob@" + c.server + "/r"}, "^bob" + at, "proofread-user"));
    // The host of "client.server" keeps its own colons.
    EXPECT_TRUE(window_shows({"-c", "v6.cfg", "r"},
                             "^carol@::1:" + std::to_string(rp.port()) + "/r", "proofread-v6"));
    // No password anywhere: the password dialog once the canvas is ready.
    EXPECT_TRUE(window_shows({"-c", "user.cfg", "r"}, "^Authentication Required",
                             "proofread-start-password"));
    c.put("home/.vorn/config", "not an ini line\n");
    EXPECT_TRUE(window_shows({"-c", "pw.cfg", "bob@" + c.server + "/r"}, "^bob" + at,
                             "proofread-no-default"));
    // Without arguments the login dialog opens, even with a default file that does not parse
    // only its certificate line is looked for, so it is reported.
    std::filesystem::remove(c.dir / "home/.vorn/config");
    EXPECT_TRUE(window_shows({}, "^Login", "proofread-start-login"));
    // The interface translation comes from the build tree's translation directory.
    const char* lang = std::getenv("LANG");
    const std::string old_lang = lang ? lang : "";
    ::setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_TRUE(window_shows({}, "^Korrekturlesen$", "proofread-start-de"));
    if (lang)
        ::setenv("LANG", old_lang.c_str(), 1);
    else
        ::unsetenv("LANG");
    c.put("badcert.cfg",
          "[client]\nuser=carol\nserver=" + c.server + "\ncertificate=missing.pem\n");
    auto res = run_tool(bin, {"-c", "badcert.cfg", "r"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("error: cannot load certificates from missing.pem: No such file or "
                           "directory\ntry `"),
              std::string::npos)
        << res.err;
}

} // namespace
