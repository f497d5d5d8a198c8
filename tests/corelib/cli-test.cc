/*
 * Runs getopt_long over short argument lists and checks the messages that cli_helper throws for
 * rejected options. report_for works through one list up to its first rejection or its end and
 * hands back the text, which the table test compares with what was typed. The other tests cover
 * the exception type, the assertion in report_unmatched_opt and the console hooks. The state of
 * getopt is global, so a run has to reset it first.
 */
#include "vorn/cli.hh"

#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Runs getopt_long over the arguments until it rejects one, then returns the report of the
// matching cli_helper operation.
std::string report_for(std::vector<std::string> args)
{
    // 1000 is outside the char range, so this long-only option cannot be mistaken for a letter.
    static const option longs[] = {{"output", required_argument, nullptr, 'o'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"quiet", no_argument, nullptr, 1000},
                                   {nullptr, 0, nullptr, 0}};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive and unchanged in size until the
    // return.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    optind = 0; // full reset of getopt's state between runs
    opterr = 0;
    vorn::cli_helper cli;
    for (;;) {
        // The leading colon makes a missing argument come back as ':' instead of '?', which keeps
        // the two reports apart.
        int c = getopt_long(argc, argv.data(), ":o:v", longs, nullptr);
        try {
            switch (c) {
            case -1:
                return "(no error)";
            case 'o':
            case 'v':
            case 1000:
                continue;
            case '?':
                // No break follows the report calls: the rows expect them to throw, and one that
                // returned would run into the next case.
                cli.report_unknown_opt(argc, argv.data());
            case ':':
                cli.report_missing_arg(argc, argv.data());
            default:
                cli.report_unmatched_opt(argc, argv.data());
            }
        } catch (const vorn::reported_error& e) {
            return e.what();
        }
    }
}

TEST(CliHelper, ReportsOptionErrorsAsTyped)
{
    struct row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"prog", "-x"}, "unrecognized option `-x'"},
        {{"prog", "-v", "--frob=1"}, "unrecognized option `--frob=1'"},
        {{"prog", "--frob"}, "unrecognized option `--frob'"},
        {{"prog", "--verbose=1"}, "unrecognized option `--verbose=1'"},
        {{"prog", "--quiet=1"}, "unrecognized option `--quiet=1'"},
        {{"prog", "-o"}, "option `-o' requires an argument"},
        {{"prog", "-v", "--output"}, "option `--output' requires an argument"},
        {{"prog", "-o", "file", "--verbose"}, "(no error)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(report_for(r.args), r.message) << r.args.back();
}

TEST(CliHelper, ReportedErrorKeepsItsMessage)
{
    vorn::reported_error e("bad value for -n: 'x'");
    EXPECT_STREQ(e.what(), "bad value for -n: 'x'");
    // Read through the base, as a handler for std::exception would see it.
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), "bad value for -n: 'x'");
}

TEST(CliHelperDeathTest, UnmatchedOptionIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vorn::cli_helper cli;
    char name[] = "prog";
    char* argv[] = {name, nullptr};
    EXPECT_DEATH(cli.report_unmatched_opt(1, argv), "assertion failed");
}

TEST(CliHelper, ConsoleHooksLeaveTheStreamsAlone)
{
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::FILE* in = stdin;
    vorn::fix_console();
    vorn::fix_relocate();
    EXPECT_EQ(stdout, out);
    EXPECT_EQ(stderr, err);
    EXPECT_EQ(stdin, in);
}

} // namespace
