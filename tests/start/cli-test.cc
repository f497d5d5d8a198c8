// The real vorn-start program's command line: help, version and usage errors, handled before any
// window or display is needed.
#include "vorn-test/run-tool.hh"

#include <gtest/gtest.h>

namespace {

using vorn::test::run_tool;

const std::string start_bin = VORN_START_BIN;

TEST(StartCli, OptionsAndUsageErrors)
{
    const std::string help = "usage: " + start_bin +
                             "\n       show the start window\n\n   or: " + start_bin +
                             " --help|--version\n       display this help or version "
                             "information, and exit\n\nShow start window.\n\nVorn 1.1.0.11\n"
                             "Homepage: <";
    const std::string hint = "try `" + start_bin + " --help' for more information.\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out_start; // what standard output begins with
        std::string err;       // the whole standard error
    };
    const row rows[] = {
        {{"--help"}, 0, help, ""},
        {{"--version"}, 0, "start (Vorn) 1.1.0.11\nCopyright", ""},
        {{"--version", "--help"}, 0, "start (Vorn) 1.1.0.11\n", ""},
        {{"repo"}, 1, "", "error: too many arguments\n" + hint},
        {{"--help=x"}, 1, "", "error: unrecognized option `--help=x'\n" + hint},
        {{"--frobnicate"}, 1, "", "error: unrecognized option `--frobnicate'\n" + hint},
        {{"-h"}, 1, "", "error: unrecognized option `-h'\n" + hint},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.front());
        // No display at all: a program that got as far as the application would fail here.
        auto res = run_tool(start_bin, r.args, {.env = {"DISPLAY=", "QT_QPA_PLATFORM=xcb"}});
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.out.substr(0, r.out_start.size()), r.out_start);
        if (r.out_start.empty()) {
            EXPECT_EQ(res.out, "");
        }
        EXPECT_EQ(res.err, r.err);
    }
}

} // namespace
