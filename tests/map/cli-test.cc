// The real vorn-map program: its command line, messages, exit statuses and output files.
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using vorn::test::run_result;
using vorn::test::run_tool;

// The path comes from the build as a macro. It is both the program to start and part of the
// expected help hint, which repeats the name the program was called by.
const std::string map_bin = VORN_MAP_BIN;

// The columns are id, type, x, y, z, radius and parent id, with -1 for no parent. Node 2 lies on
// the straight line from 1 to 3, and node 3 branches to 4 and 5. The annotations cover a repeated
// key on node 1, an empty value on node 3 and a key other than "root" on node 4.
const char* const sample_swc = "# a chain with a side branch\n"
                               "1 1 0 0 0 1 -1\n"
                               "2 3 1 0 0 1 1\n"
                               "3 3 2 0 0 1 2\n"
                               "4 3 3 0 0 1 3\n"
                               "5 3 3 1 0 1 3\n"
                               "#Vorn!1@root=first\n"
                               "#Vorn!1@root=second\n"
                               "#Vorn!3@root=\n"
                               "#Vorn!4@other=x\n";

// Every node line and annotation of an SWC text, read with the core reader.
struct parsed {
    std::vector<vorn::swc_node> nodes;
    std::vector<std::string> annots;
    bool ok = false;
};

parsed parse(const std::string& text)
{
    parsed p;
    std::istringstream in(text);
    vorn::swc_input r(in);
    while (r.read()) {
        if (r._tag == vorn::swc_input::tag_node)
            p.nodes.push_back(r._node);
        else if (r._tag == vorn::swc_input::tag_annot)
            p.annots.push_back(std::to_string(r._node.id) + "@" + std::string(r.key()) + "=" +
                               std::string(r.value()));
    }
    // The loop also ends when the reader stops early, so only the end-of-file state tells a
    // complete text from a broken one. Tests must check ok before relying on the nodes.
    p.ok = r._buf_st == vorn::swc_input::_buf_eof;
    return p;
}

// GoogleTest builds a new fixture for each test, so each one starts in an empty directory of its
// own. run() uses it as the working directory, which is why the tests can pass relative file
// names.
class MapCli : public ::testing::Test {
protected:
    run_result run(const std::vector<std::string>& args)
    {
        return run_tool(map_bin, args, {.dir = dir.path()});
    }
    std::string hint() const { return "try `" + map_bin + " --help' for more information.\n"; }
    vorn::test::temp_dir dir;
};

TEST_F(MapCli, UsageErrorsAndInformation)
{
    dir.write("a.swc", sample_swc);
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out_start; // prefix of standard output, or null for empty
        const char* error;     // the message after "error: ", or null for none
    };
    // Arguments are handled from left to right: --help in front wins over the faulty "5" after it,
    // while a faulty "5" in front fails before --help is seen. "1e999" is well formed but too
    // large for a double. With the input "a.swc", %p has no directory to stand for and is refused;
    // the last -o row shows that two spellings of one input also collide on a fixed output name.
    const row rows[] = {
        {{"--help"}, 0, "usage: ", nullptr},
        {{"--help", "--decimate", "5"}, 0, "usage: ", nullptr},
        {{"--decimate", "5", "--help"}, 1, nullptr, "failed to parse <d>:<h>"},
        {{"--version"}, 0, "map (Vorn) 1.1.0.11\n", nullptr},
        {{"a.swc"}, 1, nullptr, "nothing to do"},
        {{"-x", "cat"}, 1, nullptr, "argument <swc-file> missing"},
        {{"--decimate", "5:3x", "a.swc"}, 1, nullptr, "failed to parse <d>:<h>"},
        {{"--decimate", ":3", "a.swc"}, 1, nullptr, "failed to parse <d>:<h>"},
        {{"--decimate", "0:1", "a.swc"}, 1, nullptr, "need positive <d>"},
        {{"--decimate", "1:-2", "a.swc"}, 1, nullptr, "need positive <h>"},
        {{"--decimate", "1e999:1", "a.swc"}, 1, nullptr, "failed to parse <d>:<h>"},
        {{"-o", "", "-x", "cat", "a.swc"}, 1, nullptr, "empty <pattern>"},
        {{"-o", "%p/%n", "-x", "cat", "a.swc"}, 1, nullptr, "empty for `%p'"},
        {{"-o", "%x", "-x", "cat", "a.swc"}, 1, nullptr, "invalid <pattern>: `%x'"},
        {{"-o", "abc%", "-x", "cat", "a.swc"}, 1, nullptr, "invalid <pattern>: `abc%'"},
        {{"-o", "out.swc", "-x", "cat", "a.swc", "./a.swc"},
         1,
         nullptr,
         "two inputs for one output file: \"out.swc\""},
        {{"-q", "a.swc"}, 1, nullptr, "unrecognized option `-q'"},
        {{"--bogus", "a.swc"}, 1, nullptr, "unrecognized option `--bogus'"},
        {{"-x"}, 1, nullptr, "option `-x' requires an argument"},
        {{"a.swc", "--decimate"}, 1, nullptr, "option `--decimate' requires an argument"},
    };
    for (auto& r : rows) {
        std::string line;
        for (auto& a : r.args)
            line += a + " ";
        SCOPED_TRACE(line);
        run_result res = run(r.args);
        EXPECT_EQ(res.status, r.status);
        // rfind() with position 0 can match only at the very start, so this is a prefix test.
        if (r.out_start)
            EXPECT_EQ(res.out.rfind(r.out_start, 0), 0u) << res.out;
        else
            EXPECT_EQ(res.out, "");
        // Usage errors start with "error: " and end with the hint. Failures during the run start
        // with "fatal: " and have no hint, as the next test checks.
        if (r.error)
            EXPECT_EQ(res.err, std::string("error: ") + r.error + "\n" + hint());
        else
            EXPECT_EQ(res.err, "");
    }
    auto help = run({"--help"}).out;
    EXPECT_NE(help.find("   --decimate <d>:<h>   Reduce number of nodes.\n"), std::string::npos);
    EXPECT_NE(help.find("\nVorn 1.1.0.11\nHomepage: <"), std::string::npos);
}

TEST_F(MapCli, RunErrorsAreFatalAndWriteNothing)
{
    dir.write("a.swc", sample_swc);
    // Node 2 names parent 7, which does not exist, so the file is refused although each line is
    // well formed.
    dir.write("bad.swc", "1 1 0 0 0 1 -1\n2 1 0 0 0 1 7\n");
    // A filter can fail in several ways: it reads its input but exits with 3, it cannot be
    // started, or, like "true", it exits with 0 without answering. A zero exit status alone is
    // therefore not enough.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"-x", "cat", "missing.swc"}, "cannot open file: \"missing.swc\""},
        {{"-x", "cat", "bad.swc"}, "failed to read swc file."},
        {{"-o", "%s.out", "-x", "sh -c \"cat >/dev/null; exit 3\"", "a.swc"},
         "failed to run filter"},
        {{"-o", "%s.out", "-x", "vorn-no-such-program", "a.swc"}, "failed to launch"},
        {{"-o", "%s.out", "-x", "true", "a.swc"}, "failed to run filter"},
        {{"-o", "no/such/dir/%n", "-x", "cat", "a.swc"}, "cannot open file: \"no/such/dir/a.swc\""},
    };
    for (auto& [args, msg] : rows) {
        SCOPED_TRACE(msg);
        run_result res = run(args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "fatal: " + msg + "\n");
        EXPECT_EQ(res.out, "");
        // "%s.out" turns a.swc into a.out, with %s standing for the name without its extension. A
        // failed filter must not leave even an empty file there.
        EXPECT_FALSE(std::filesystem::exists(dir / "a.out"));
    }
}

TEST_F(MapCli, FiltersAndOutputs)
{
    dir.write("a.swc", sample_swc);
    dir.write("only-comments.swc", "# nothing\n\n# here\n");
    std::filesystem::create_directory(dir / "sub");
    dir.write("sub/x.swc", "10 2 1.5 2.5 3.5 0.75 -1\n11 2 4 5 6 0.5 10\n");

    // Standard output, two inputs one after the other; "root" annotations after the nodes, the
    // first one of a node kept; other annotations and comments dropped.
    run_result res = run({"-x", "cat", "a.swc", "sub/x.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    parsed p = parse(res.out);
    ASSERT_TRUE(p.ok);
    // Five nodes from a.swc and two from sub/x.swc; index 5 is thus the first node of the second
    // file.
    ASSERT_EQ(p.nodes.size(), 7u);
    EXPECT_EQ(p.nodes[4].par_id, 3);
    EXPECT_EQ(p.nodes[5].id, 10);
    EXPECT_EQ(p.nodes[6].pos, (std::array<double, 3>{4, 5, 6}));
    // Sorted so that the check does not depend on the order in which annotations are written.
    std::sort(p.annots.begin(), p.annots.end());
    // Node 3's empty value counts as an annotation and is kept; only "second" and the "other" key
    // are gone.
    EXPECT_EQ(p.annots, (std::vector<std::string>{"1@root=first", "3@root="}));
    EXPECT_EQ(res.out.find('#'), res.out.find("#Vorn!")); // no comment but the annotations

    // An awk script moves every node; the output is gzip-compressed by its name.
    dir.write("shift.awk", "{ print $1 + 100, $2, $3 * 2 }\n");
    // The filter answers with three numbers for each node, which become its new position. Here %p
    // is "sub" and %s is "x", so the output lands beside the input.
    res = run({"-o", "%p/%s.swc.gz", "-x", "awk -f shift.awk", "sub/x.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "");
    // gzip -t checks that the file really is compressed, not merely named so.
    auto gz = run_tool("gzip", {"-t", "sub/x.swc.gz"}, {.dir = dir.path()});
    EXPECT_EQ(gz.status, 0) << gz.err;
    auto text = run_tool("zcat", {"sub/x.swc.gz"}, {.dir = dir.path()}).out;
    // 1.5 + 100 = 101.5 and 3.5 * 2 = 7. Positions are written with four decimals, while id, type,
    // radius and parent pass through untouched by the filter.
    EXPECT_EQ(text, "10 2 101.5000 2.5000 7.0000 0.75 -1\n11 2 104.0000 5.0000 12.0000 0.5 10\n");

    // Two filters chain: the second sees the first one's answers.
    res = run({"-x", "awk -f shift.awk", "-x", "awk -f shift.awk", "sub/x.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    // The script is applied twice: 1.5 + 100 + 100 = 201.5 and 3.5 * 2 * 2 = 14.
    EXPECT_EQ(parse(res.out).nodes[0].pos, (std::array<double, 3>{201.5, 2.5, 14}));

    // A new output file gets the permissions the umask allows.
    res = run_tool("sh", {"-c", "umask 027 && exec \"$0\" -o new.swc -x cat a.swc", map_bin},
                   {.dir = dir.path()});
    ASSERT_EQ(res.status, 0) << res.err;
    // A new file starts from 0666, and the umask 027 takes away group write and everything for
    // others, leaving 0640.
    EXPECT_EQ(std::filesystem::status(dir / "new.swc").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0640));

    // A file of comments gives an empty output.
    res = run({"-x", "cat", "only-comments.swc"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "");

    // A filter that reads nothing and dies does not kill vorn-map.
    res = run({"-x", "head -c 1", "a.swc"});
    // Status 1 with a message shows an ordinary exit. Writing to a pipe whose reader has gone
    // raises SIGPIPE, which by default would end the program without a word.
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "fatal: failed to run filter\n");
}

TEST_F(MapCli, DecimationRewritesInPlace)
{
    dir.write("a.swc", sample_swc);
    auto gz = run_tool("sh", {"-c", "gzip -c a.swc > b.swc.gz"}, {.dir = dir.path()});
    ASSERT_EQ(gz.status, 0);
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so the
    // check further down can tell a kept mode from a fresh one.
    std::filesystem::permissions(dir / "a.swc", std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write |
                                                    std::filesystem::perms::group_read);
    // The leading "./" gives %p a directory to stand for; plain "a.swc" would be refused. The
    // pattern then names the input itself, so each file is replaced by its own result.
    run_result res = run({"-o", "%p/%n", "--decimate", "10:0.5", "./a.swc", "./b.swc.gz"});
    ASSERT_EQ(res.status, 0) << res.err;
    for (auto* name : {"a.swc", "b.swc.gz"}) {
        SCOPED_TRACE(name);
        std::string text = std::string(name) == "a.swc"
                               ? vorn::test::read_file(dir / name)
                               : run_tool("zcat", {name}, {.dir = dir.path()}).out;
        parsed p = parse(text);
        ASSERT_TRUE(p.ok);
        // Node 2 goes; node 3 (a branch point) and the rest stay. Its "root" annotation stays,
        // node 1's first one too.
        std::vector<std::int64_t> ids;
        for (auto& n : p.nodes)
            ids.push_back(n.id);
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4, 5}));
        // Node 3 had node 2 as its parent. With 2 removed it must be linked to 1, or the file
        // would name a missing parent.
        EXPECT_EQ(p.nodes[1].par_id, 1);
    }
    EXPECT_EQ(std::filesystem::status(dir / "a.swc").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
    // Nothing is left beside the outputs.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        files++;
    }
    // Just a.swc and b.swc.gz; a forgotten temporary file would make it three.
    EXPECT_EQ(files, 2);
}

TEST_F(MapCli, AnnotationsOfRemovedNodesGo)
{
    // Three nodes on a straight line: the middle one is dropped, and its annotation must go too,
    // since it would refer to an id no longer in the output.
    dir.write("c.swc", "1 1 0 0 0 1 -1\n2 1 1 0 0 1 1\n3 1 2 0 0 1 2\n#Vorn!2@root=mid\n"
                       "#Vorn!3@root=end\n");
    // Decimation alone is enough work; without it or a filter the program stops with "nothing to
    // do". With no -o the result goes to standard output.
    run_result res = run({"--decimate", "5:1", "c.swc"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "1 1 0.0000 0.0000 0.0000 1 -1\n3 1 2.0000 0.0000 0.0000 1 1\n"
                       "#Vorn!3@root=end\n");
}

TEST_F(MapCli, FailedRunKeepsTheFormerFiles)
{
    // The output's name is taken by a directory: the rename fails, the directory stays and no
    // temporary file is left behind.
    dir.write("a.swc", sample_swc);
    std::filesystem::create_directory(dir / "c.swc");
    run_result res = run({"-o", "c.swc", "--decimate", "10:1", "a.swc"});
    EXPECT_EQ(res.status, 1);
    // Only the start is compared, because more text may follow the file name.
    EXPECT_EQ(res.err.rfind("fatal: failed to write file: \"c.swc\"", 0), 0u) << res.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "c.swc"));
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // directory_iterator gives the entries in no fixed order, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.swc", "c.swc"}));
}

} // namespace
