// The command line of vorn-show: the real program's messages and statuses (without a display:
// none of these may need one), and the parsed record.
#include "show/session-args.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using vorn::test::run_tool;

const std::string show_bin = VORN_SHOW_BIN;

class ShowCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        dir.write("a.swc", "1 1 0 0 0 1 -1\n");
        dir.write("b.swc", "1 1 0 0 0 1 -1\n");
        dir.write("repo", "not looked into\n");
        std::filesystem::create_directory(dir.path() / "sub");
    }
    std::string usage_error(const std::string& msg) const
    {
        return "error: " + msg + "\ntry `" + show_bin + " --help' for more information.\n";
    }
    vorn::test::temp_dir dir;
};

TEST_F(ShowCli, UsageErrorsNeedNoDisplay)
{
    struct row {
        std::vector<std::string> args;
        std::string msg;
    };
    const row rows[] = {
        {{}, "argument <swc> missing"},
        {{"-p"}, "argument <repo-file> missing"},
        {{"-p", "repo", "repo"}, "too many arguments"},
        {{"--playback", "sub"}, "non-existent <repo-file>"},
        {{"-p", "nothing"}, "non-existent <repo-file>"},
        // The files before the failing one were accepted; the one after it is never looked at.
        {{"a.swc", "sub", "nothing"}, "non-existent <swc> file"},
        {{"a.swc", "nothing", "sub"}, "non-existent <swc> file"},
        {{"-d", "", "a.swc"}, "filename cannot be empty"},
        {{"-i", "", "a.swc"}, "image url empty"},
        {{"-s", "", "a.swc"}, "script file empty"},
        {{"-x", "a.swc"}, "unrecognized option `-x'"},
        {{"--bogus", "a.swc"}, "unrecognized option `--bogus'"},
        {{"a.swc", "--image"}, "option `--image' requires an argument"},
        {{"a.swc", "-d"}, "option `-d' requires an argument"},
        // The first failing option decides, and option errors come before the files' checks.
        {{"-s", "", "-d", "", "a.swc"}, "script file empty"},
        {{"nothing", "-i", ""}, "image url empty"},
        {{"-d", "", "--help"}, "filename cannot be empty"},
        // A later value neither rescues an earlier bad one nor escapes the check itself, also
        // after the files.
        {{"-i", "", "-i", "https://x.example/cat", "a.swc"}, "image url empty"},
        {{"-s", "one.lua", "a.swc", "-s", ""}, "script file empty"},
        {{"a.swc", "-d", "b.swc", "-d", ""}, "filename cannot be empty"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        auto res = run_tool(show_bin, r.args, {.dir = dir.path()});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, usage_error(r.msg));
    }
}

// Lines the parser accepts go on to GTK's start-up, which fails without a display: no usage
// error, nothing on stdout. What the record holds is not visible before the window exists; the
// in-process test below checks it.
TEST_F(ShowCli, AcceptedLinesGetPastTheParser)
{
    const std::vector<std::string> rows[] = {
        {"a.swc", "-d", "b.swc", "-d", "a.swc"},
        {"a.swc", "b.swc", "-d", "b.swc"}, // options after the files
        {"-i", "sub", "a.swc", "-i", "https://x.example/cat"},
        {"-i", "nothing", "a.swc"}, // no local file: kept as given, not checked
        {"-s", "one.lua", "a.swc", "-s", "two.lua", "-m", "m1", "-m", "m2"},
        {"repo", "--playback"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto res = run_tool(show_bin, args, {.dir = dir.path()});
        EXPECT_NE(res.status, 0);
        EXPECT_EQ(res.out, "");
        EXPECT_FALSE(res.err.starts_with("error: ")) << res.err;
        EXPECT_EQ(res.err.find("--help' for more information"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("cannot open display"), std::string::npos) << res.err;
    }
}

TEST_F(ShowCli, HelpAndVersionEndAtOnce)
{
    const std::string usage = "usage: " + show_bin +
                              " [-d <swc0>]... <swc>...\n"
                              "       visualize SWC files\n\n"
                              "   or: " +
                              show_bin +
                              " { -p | --playback } <repo-file>\n"
                              "       play back reconstruction history\n\n"
                              "   or: " +
                              show_bin +
                              " --help|--version\n"
                              "       display this help or version information, and exit\n\n"
                              "Visualize reconstruction.\n\n"
                              "Options:\n"
                              "   -i, --image <cat>    Load image data from <cat>.\n"
                              "   -d, --diff <swc0>    Compare against <swc0>.\n"
                              "   -p, --playback       Enter playback mode.\n"
                              "   -s, --script <scr>   Run Lua script <scr>.\n\n"
                              "Arguments:\n"
                              "   <swc>                SWC files to show.\n"
                              "   <repo-file>          Repository file to play back.\n\n"
                              "Vorn 1.1.0.11\n"
                              "Homepage: <";
    // The positional arguments are not checked once --help is read.
    for (auto args : {std::vector<std::string>{"--help"}, {"nothing", "--help", "-x"}}) {
        auto res = run_tool(show_bin, args, {.dir = dir.path()});
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.out.substr(0, usage.size()), usage);
        EXPECT_EQ(res.out.find("-m"), std::string::npos) << "the mesh option is not shown";
    }
    auto res = run_tool(show_bin, {"--version", "nothing"}, {.dir = dir.path()});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out.substr(0, res.out.find('\n')), "show (Vorn) 1.1.0.11");
    std::ostringstream shared; // the legal lines are those of every program
    vorn::print_version(shared, "show");
    EXPECT_EQ(res.out, shared.str());
}

// The record the window gets, from the parser itself.
std::optional<vorn::show::SessionArgs> parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "vorn-show");
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    vorn::cli_helper helper;
    std::ostringstream out;
    return vorn::show::parse_args(helper, static_cast<int>(words.size()), argv.data(), out);
}

TEST_F(ShowCli, RecordKeepsOrderAndTheLastValue)
{
    auto a = (dir.path() / "a.swc").string(), b = (dir.path() / "b.swc").string();
    auto args = parse({a, "-d", b, "-i", "https://x.example/cat", "-s", "one.lua", b, "-d", a, "-s",
                       "two.lua", "-m", "m1", "-m", "m2", "-i", "https://y.example/cat"});
    ASSERT_TRUE(args);
    EXPECT_EQ(args->swc_files, (std::vector<std::filesystem::path>{a, b}));
    EXPECT_EQ(args->diff_files, (std::vector<std::filesystem::path>{b, a}));
    EXPECT_EQ(args->image_url, "https://y.example/cat"); // a web address stays as given
    EXPECT_EQ(args->script_file, "two.lua");
    EXPECT_EQ(args->mesh_file, "m2");
    EXPECT_FALSE(args->playback);

    // A local catalog or cube becomes the file URL of its absolute path.
    std::filesystem::current_path(dir.path());
    args = parse({"-i", "sub", "a.swc"});
    ASSERT_TRUE(args);
    EXPECT_EQ(args->image_url, "file://" + std::filesystem::absolute("sub").string());

    args = parse({"repo", "--playback"});
    ASSERT_TRUE(args);
    EXPECT_TRUE(args->playback);
    EXPECT_EQ(args->repo_file, "repo");
    EXPECT_TRUE(args->swc_files.empty());
}

} // namespace
