// The real vorn-brief program: its command line, messages, exit statuses and outputs.
#include "brief-util.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using vorn::test::run_result;
using vorn::test::run_tool;

// Path of the program under test, set by the build. The usage hint must quote it exactly as it was
// invoked.
const std::string brief_bin = VORN_BRIEF_BIN;

// Gives each test a fresh directory with the small SWC files it names, and runs the program inside
// it.
class BriefCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SWC columns are id, type, x, y, z, radius and parent, with -1 for a root. This edge is 5
        // long (3-4-5 triangle); e10 and e10b are parallel, 10 long and 1 apart, and far lies 50
        // away.
        dir.write("edge.swc", "1 1 0 0 0 1 -1\n2 1 3 4 0 1 1\n");
        dir.write("e10.swc", "1 1 0 0 0 1 -1\n2 1 10 0 0 1 1\n");
        dir.write("e10b.swc", "1 1 0 1 0 1 -1\n2 1 10 1 0 1 1\n");
        dir.write("far.swc", "1 1 0 50 0 1 -1\n2 1 10 50 0 1 1\n");
        // Two roots in one file, for the check that a file holds a single neuron.
        dir.write("two.swc", "1 1 0 0 0 1 -1\n2 1 0 0 1 1 -1\n");
        dir.write("empty.swc", "# nothing\n");
        // Node 2 splits into two branches. The five segments measure 5, 5, √26, √13 and √35, the
        // sum DistBranchedRows uses as fork_cable.
        dir.write("fork.swc", "1 1 0 0 0 1 -1\n2 1 5 0 0 1 1\n3 1 9 3 0 1 2\n4 1 9 -3 1 1 2\n"
                              "5 1 12 5 0 1 3\n6 1 14 -6 0 1 4\n");
    }
    // Runs in the temporary directory, so tests pass bare file names and messages repeat them
    // without a path. Entries of env have the form NAME=value.
    run_result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        return run_tool(brief_bin, args, {.dir = dir.path(), .env = env});
    }
    std::string hint() const { return "try `" + brief_bin + " --help' for more information.\n"; }
    vorn::test::temp_dir dir;
};

TEST_F(BriefCli, CommandLine)
{
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out; // exact standard output, or a prefix ending in "..."
        const char* err; // exact standard error
    };
    const std::string h = hint();
    // Command-line mistakes begin with "error:" and problems with the input files with "fatal:",
    // both with status 1. Help wins even over an invalid --sparsity value. Giving edge.swc twice
    // fails under --sparsity because both copies use ids 1 and 2.
    const row rows[] = {
        {{"--help"}, 0, "usage: ...", ""},
        {{"--help", "--sparsity", "0"}, 0, "usage: ...", ""},
        {{"--version"}, 0, "brief (Vorn) 1.1.0.11\n...", ""},
        {{}, 1, "", "error: argument <swc-file> missing\n"},
        {{"--dist=test"}, 1, "", "error: argument <swc-file> missing\n"},
        {{"--sparsity", "0", "edge.swc"}, 1, "", "error: positive number expected for <r>\n"},
        {{"--sparsity", "-1", "edge.swc"}, 1, "", "error: positive number expected for <r>\n"},
        {{"--sparsity", "nan", "edge.swc"}, 1, "", "error: positive number expected for <r>\n"},
        {{"--sparsity", "inf", "edge.swc"}, 1, "", "error: finite number expected for <r>\n"},
        {{"--sparsity", "10x", "edge.swc"}, 1, "", "error: failed to parse number\n"},
        {{"--sparsity", "1e999", "edge.swc"}, 1, "", "error: failed to parse number\n"},
        {{"--dist=0", "edge.swc"}, 1, "", "error: positive number expected for <r>\n"},
        {{"--dist=inf", "edge.swc"}, 1, "", "error: finite number expected for <r>\n"},
        {{"--dist=x", "edge.swc"}, 1, "", "error: failed to parse number\n"},
        {{"--sparsity"}, 1, "", "error: option `--sparsity' requires an argument\n"},
        {{"--bogus", "edge.swc"}, 1, "", "error: unrecognized option `--bogus'\n"},
        {{"-x", "edge.swc"}, 1, "", "error: unrecognized option `-x'\n"},
        {{"edge.swc", "e10.swc"}, 0, "5.00 edge.swc\n10.00 e10.swc\n", ""},
        {{"missing.swc"}, 1, "", "fatal: cannot open file: \"missing.swc\"\n"},
        {{"empty.swc"}, 1, "", "fatal: empty SWC file: \"empty.swc\"\n"},
        {{"--sparsity", "1", "edge.swc", "edge.swc"}, 1, "", "fatal: dup node\n"},
        {{"--f1score", "e10.swc", "e10.swc", "far.swc"}, 0, "1.000000\n0.500000\n", ""},
        {{"--f1score", "missing.swc", "e10.swc"},
         1,
         "",
         "fatal: cannot open file: \"missing.swc\"\n"},
        {{"--dist", "two.swc"}, 1, "", "fatal: need one neuron per SWC file\n"},
    };
    for (auto& r : rows) {
        std::string line;
        for (auto& a : r.args)
            line += a + " ";
        // Names the arguments of the failing row, since all rows share the same assertions.
        SCOPED_TRACE(line);
        run_result res = run(r.args);
        EXPECT_EQ(res.status, r.status);
        std::string out = r.out;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test on the text before the dots.
        if (out.size() >= 3 && out.substr(out.size() - 3) == "...")
            EXPECT_EQ(res.out.rfind(out.substr(0, out.size() - 3), 0), 0u) << res.out;
        else
            EXPECT_EQ(res.out, out);
        std::string err = r.err;
        // Only "error:" rows are followed by the usage hint, so the table leaves it out and it is
        // added here.
        if (err.rfind("error: ", 0) == 0)
            err += h;
        EXPECT_EQ(res.err, err);
    }
    std::string help = run({"--help"}).out;
    EXPECT_NE(help.find("   --f1score <ref>      Calculate F1 score with <ref>.\nArguments:\n"),
              std::string::npos);
    // The help text does not mention --dist, although the program accepts it.
    EXPECT_EQ(help.find("--dist"), std::string::npos);
}

// With --sparsity present, only the resampled SWC is printed, even though --dist and --f1score are
// given too. The second edge.swc is the value of --f1score, not an input, or the run would end in
// "dup node".
TEST_F(BriefCli, SparsityWritesSwc)
{
    run_result res = run({"--sparsity", "5.5", "edge.swc", "--dist", "--f1score", "edge.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "max cnt: 2\n");
    // A step of 5.5 is longer than the 5-unit edge, so just its two ends remain; they come out
    // with type 2 and radius 5.
    EXPECT_EQ(res.out, "1 2 0.0000 0.0000 0.0000 5 -1\n2 2 3.0000 4.0000 0.0000 5 1\n");
}

// Rows of the --dist table, sorted, so that runs with different thread counts compare.
std::vector<std::string> rows_of(const std::string& out)
{
    std::vector<std::string> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        rows.push_back(line);
    // Drops the header line; the check keeps empty output from erasing past the end.
    if (!rows.empty())
        rows.erase(rows.begin());
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_F(BriefCli, DistTable)
{
    run_result res = run({"--dist", "e10.swc", "e10b.swc", "far.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.rfind("I\tJ\tScore\tMatch\tNoMatch\n", 0), 0u);
    auto rows = rows_of(res.out);
    // Three files give 3 * 4 / 2 = 6 unordered pairs, self-comparisons included.
    ASSERT_EQ(rows.size(), 6u);
    // Equal sizes keep the file order; each pair once, every file against itself.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "0\t0\t0\t20\t0"), rows.end());
    // The two parallel edges match along their whole 10 + 10 units, but lying one unit apart they
    // score 20, where the self-comparison scores 0.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "0\t1\t20\t20\t0"), rows.end());
    // --dist with a space takes no value: "5" is a file argument.
    res = run({"--dist", "5"});
    EXPECT_EQ(res.err, "fatal: cannot open file: \"5\"\n");

    // The same rows on one thread and on eight, resampled.
    for (int i = 0; i < 6; i++)
        dir.write("f" + std::to_string(i) + ".swc", "1 1 0 0 0 1 -1\n2 1 5 " + std::to_string(i) +
                                                        " 0 1 1\n3 1 9 3 " + std::to_string(i % 3) +
                                                        " 1 2\n4 1 9 -3 1 1 2\n5 1 12 5 0 1 3\n");
    // The fork plus six variants whose second and third nodes shift in y, so the rows differ and a
    // mix-up between threads would show.
    std::vector<std::string> args{"--dist=0.7", "fork.swc"};
    for (int i = 0; i < 6; i++)
        args.push_back("f" + std::to_string(i) + ".swc");
    auto one = run(args, {"OMP_NUM_THREADS=1"});
    auto eight = run(args, {"OMP_NUM_THREADS=8"});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(eight.status, 0) << eight.err;
    // Seven files give 7 * 8 / 2 = 28 pairs.
    EXPECT_EQ(rows_of(one.out).size(), 28u);
    // Compared after sorting, because threads may finish rows in any order.
    EXPECT_EQ(rows_of(one.out), rows_of(eight.out));
    auto progress = [](const std::string& err) { return std::count(err.begin(), err.end(), '\n'); };
    // One progress line per file on standard error, whatever the thread count.
    EXPECT_EQ(progress(one.err), 7);
    EXPECT_EQ(progress(eight.err), 7);
}

// The rows of a branched neuron against itself and against a small fork: every row accounts for
// both cables, and the self-comparison aligns all of it at no cost.
TEST_F(BriefCli, DistBranchedRows)
{
    dir.write("branched.swc", vorn::test::branched_swc);
    // The fork's cable is about 24.621, so the mixed row must account for about 127.706 and the
    // neuron against itself for 206.17.
    const double cable = 103.085,
                 fork_cable = 10 + std::sqrt(26.0) + std::sqrt(13.0) + std::sqrt(35.0);
    // Checks the default step and an explicit step of 1 against the same expectations.
    for (const char* step : {"--dist", "--dist=1"}) {
        SCOPED_TRACE(step);
        run_result res = run({step, "branched.swc", "fork.swc"});
        ASSERT_EQ(res.status, 0) << res.err;
        auto rows = rows_of(res.out);
        ASSERT_EQ(rows.size(), 3u);
        for (auto& row : rows) {
            std::istringstream in(row);
            std::size_t i, j;
            double score, match, nomatch;
            ASSERT_TRUE(in >> i >> j >> score >> match >> nomatch) << row;
            // Index 0 is the branched neuron and 1 the fork, so this is the total cable of the two
            // trees in the row, counted twice for a self-comparison.
            double both = (i == 0 ? cable : fork_cable) + (j == 0 ? cable : fork_cable);
            // The tolerance allows for six printed digits, which leave three decimals on values
            // above 100.
            EXPECT_NEAR(match + nomatch, both, 1e-3) << row;
            if (i == j) {
                if (i == 0) {
                    EXPECT_EQ(match, 206.17) << row; // as printed, to six digits
                }
                EXPECT_LT(std::abs(score), 1e-6) << row;
                EXPECT_NEAR(match, both, 1e-3) << row;
                EXPECT_LT(std::abs(nomatch), 1e-9) << row;
            }
        }
    }
}

// A comparison whose table could never be held names both files and the cell count.
TEST_F(BriefCli, DistTableTooLarge)
{
    // A 100,000-unit edge at step 0.5 becomes 200,000 pieces and so 200,001 points, which makes a
    // table of about 4 * 10^10 cells.
    dir.write("long.swc", "1 1 0 0 0 1 -1\n2 1 100000 0 0 1 1\n");
    run_result res = run({"--dist=0.5", "long.swc"});
    EXPECT_EQ(res.status, 1);
    // The header is already out when the comparison fails, so standard output is not empty despite
    // status 1.
    EXPECT_EQ(res.out, "I\tJ\tScore\tMatch\tNoMatch\n");
    EXPECT_EQ(res.err, "i = 0: 200001\nfatal: cannot compare \"long.swc\" with \"long.swc\": "
                       "distance table too large: 200001 x 200001 cells\n");
}

TEST_F(BriefCli, DistTestDocument)
{
    // not-read.swc does not exist, so success shows that test mode opens no input; the argument is
    // still required, as the command-line table checks.
    run_result res = run({"--dist=test", "not-read.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out.rfind("\\documentclass{article}\n", 0), 0u);
    // The shell's lookup finds out whether pdflatex is installed, so its absence skips the rest
    // instead of failing it.
    auto pdflatex = run_tool("sh", {"-c", "command -v pdflatex"}, {.dir = dir.path()});
    if (pdflatex.status != 0)
        GTEST_SKIP() << "pdflatex is not installed; the document's text is checked elsewhere";
    dir.write("pairs.tex", res.out);
    // These options keep pdflatex from waiting for input and make the first error end it with a
    // non-zero status.
    auto tex = run_tool("pdflatex", {"-interaction=nonstopmode", "-halt-on-error", "pairs.tex"},
                        {.dir = dir.path()});
    EXPECT_EQ(tex.status, 0) << tex.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "pairs.pdf"));
}

} // namespace
