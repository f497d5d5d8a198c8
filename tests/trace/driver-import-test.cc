// The SWC import of vorn-trace against the real vorn-gather: a generated file of about 2,000
// nodes over several blocks (a seed in the first cube, branches, loops, annotations, misc lines)
// comes back from vorn-export equal, read by an independent python3 script; plain and gzip
// input; the finishing marks of --import-fin; one block line per patch; files without nodes,
// malformed ones and ones whose loops wait for each other.
#include "trace-server.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/node-attr.hh"

#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace vorn::test;

const std::string bin = VORN_TRACE_BIN;
const std::string exporter = VORN_EXPORT_BIN;
const std::string compare = VORN_TEST_SOURCE_DIR "/tests/trace/swc-compare.py";

// Blocks of 192 × 192 × 96 voxels, one world unit per voxel.
const char* const catalog_text = "[overview]\n"
                                 "location=ov.nrrd\n"
                                 "size=64 64 16\n"
                                 "direction=8 0 0 0 8 0 0 0 8\n"
                                 "[cubes]\n"
                                 "cubesize=64 64 32\n"
                                 "pattern=cubes/z<08u$z>/y<08u$y>.x<08u$x>.nrrd\n"
                                 "size=512 512 128\n";

// Trees grown by random steps of multiples of 1/8 (exact in the fixed point), branching now
// and then; annotations, '.'-keys, misc lines and loops, some of whose partner comes later in
// the file.
std::string generated_swc(std::mt19937& rng, std::size_t count)
{
    std::ostringstream out;
    out << "# generated\n";
    struct node {
        double p[3];
        int type;
        double radius;
    };
    std::vector<node> nodes;
    std::set<std::array<long, 3>> used;
    std::uniform_int_distribution<int> step(-24, 24), coin(0, 99), type(0, 7), rad(0, 4);
    const double radii[] = {0.5, 1, 1.5, 2, 3};
    std::vector<std::pair<std::size_t, std::size_t>> loops;
    std::size_t tree_start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        long parent = -1;
        node n{};
        if (i == 0 || i == count / 3 || i == 2 * count / 3) {
            tree_start = i;
            // The first tree starts in the first cube.
            const double start[3][3] = {{10, 10, 5}, {400, 300, 100}, {250, 450, 60}};
            for (int a = 0; a < 3; ++a)
                n.p[a] = start[i == 0 ? 0 : i == count / 3 ? 1 : 2][a];
        } else {
            std::size_t par = i - 1;
            if (coin(rng) < 5)
                par = tree_start + static_cast<std::size_t>(rng() % (i - tree_start));
            parent = static_cast<long>(par) + 1;
            for (int tries = 0;; ++tries) {
                for (int a = 0; a < 3; ++a) {
                    const double hi = a == 2 ? 127 : 511;
                    n.p[a] = std::clamp(nodes[par].p[a] + step(rng) / 8.0, 1.0, hi);
                }
                std::array<long, 3> k{std::lround(n.p[0] * 8), std::lround(n.p[1] * 8),
                                      std::lround(n.p[2] * 8)};
                if (used.insert(k).second)
                    break;
                EXPECT_LT(tries, 100);
            }
        }
        if (parent == -1)
            used.insert(
                {std::lround(n.p[0] * 8), std::lround(n.p[1] * 8), std::lround(n.p[2] * 8)});
        n.type = type(rng);
        n.radius = radii[rad(rng)];
        nodes.push_back(n);
        char line[160];
        std::snprintf(line, sizeof line, "%zu %d %.3f %.3f %.3f %g %ld\n", i + 1, n.type, n.p[0],
                      n.p[1], n.p[2], n.radius, parent);
        out << line;
        const int c = coin(rng);
        if (c < 5)
            out << "#Vorn!-1=00010000\n";
        else if (c < 8)
            out << "#Vorn!" << i + 1 << "@name=n" << i + 1 << "\n";
        else if (c < 10)
            out << "#Vorn!" << i + 1 << "@.hidden=" << i << "\n";
        else if (c < 11)
            out << "#Vorn!" << i + 1 << "@flag\n";
        else if (c < 12 && i > tree_start + 50)
            // Back to a node 40 before in the same tree, never the parent. (A loop into a
            // tree that waits for a later one could make the two wait for each other.)
            loops.push_back({i + 1, i - 40});
        else if (c < 13)
            out << "# a comment\n";
    }
    // Misc lines for a few nodes at the end: bit 16 with the node's own type and radius.
    for (std::size_t id = 7; id < count; id += 97) {
        vorn::misc_attr m;
        m.set_type(static_cast<unsigned>(nodes[id - 1].type));
        m.set_radius(nodes[id - 1].radius);
        char line[40];
        std::snprintf(line, sizeof line, "#Vorn!%zu=%08X\n", id, m.word() | 0x10000u);
        out << line;
    }
    for (auto [a, b] : loops)
        out << "#Vorn!" << a << "/" << b << "\n";
    // Loops whose first node comes before its partner: that seed waits for the partner.
    out << "#Vorn!5/" << count - 5 << "\n#Vorn!" << count / 3 + 2 << "/" << count - 20 << "\n";
    return out.str();
}

// The block lines of the import ("%d %d %d").
std::vector<std::string> block_lines(const std::string& err)
{
    std::vector<std::string> out;
    std::regex re("^-?[0-9]+ -?[0-9]+ -?[0-9]+$");
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, re))
            out.push_back(l);
    return out;
}

class TraceImport : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new data_dir({{"admin", 1, "adminpw"}},
                           {{"plain", 1, ""}, {"gz", 1, ""}, {"fin", 1, ""}});
        for (const char* p : {"plain", "gz", "fin"})
            std::ofstream(dir->path / "DATA" / (std::string(p) + ".catalog")) << catalog_text;
        srv = new server_proc(dir->path);
    }
    static void TearDownTestSuite()
    {
        delete srv;
        delete dir;
    }

    static std::uint64_t commits_of(const std::string& project)
    {
        return vorn::test::commits_of(*srv, dir->path / "certificate", project);
    }

    std::vector<std::string> common(const std::string& project)
    {
        if (!fs::exists(work / "c.cfg")) {
            auto p = work.write("c.cfg",
                                "[client]\ncertificate=" + (dir->path / "certificate").string() +
                                    "\npassword=adminpw\n");
            fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        }
        return {"-c", (work / "c.cfg").string(),
                "admin@127.0.0.1:" + std::to_string(srv->port) + "/" + project};
    }
    run_result run_import(const std::string& option, const std::string& file,
                          const std::string& project)
    {
        auto args = common(project);
        args.insert(args.begin(), {option, file});
        return run_tool(bin, args, {.dir = work.path(), .env = {"HOME=" + work.path().string()}});
    }
    // vorn-export -z of the project, compared with the expected file by the python3 script.
    std::string exported_against(const std::string& project, const std::string& expected,
                                 bool fin = false)
    {
        auto args = common(project);
        args.insert(args.begin(), "-z");
        args.push_back(project + ".swc.gz");
        auto r = run_tool(exporter, args, {.dir = work.path()});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> cmp = {compare, expected, (work / (project + ".swc.gz")).string()};
        if (fin)
            cmp.push_back("--fin");
        auto c = run_tool("python3", cmp, {.dir = work.path()});
        return c.out + c.err;
    }

    static data_dir* dir;
    static server_proc* srv;
    temp_dir work;
};

data_dir* TraceImport::dir = nullptr;
server_proc* TraceImport::srv = nullptr;

TEST_F(TraceImport, ManyBlocksComeBackEqual)
{
    const unsigned seed = test_seed();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string swc = generated_swc(rng, 2000);
    work.write("in.swc", swc);
    auto r = run_import("--import", "in.swc", "plain");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto blocks = block_lines(r.err);
    // One line per patch, one commit per patch; the first seed lies in the first cube.
    EXPECT_EQ(commits_of("plain"), blocks.size());
    EXPECT_GT(blocks.size(), 5u);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front(), "-64 -64 -32");
    {
        const std::string res = exported_against("plain", "in.swc");
        EXPECT_EQ(res.substr(0, 8), "ok 2000 ") << res;
    }

    // The same file through gzip (made by the independent tool).
    ASSERT_EQ(run_tool("gzip", {"-k", "in.swc"}, {.dir = work.path()}).status, 0);
    auto g = run_import("--import", "in.swc.gz", "gz");
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(block_lines(g.err), blocks);
    EXPECT_EQ(exported_against("gz", "in.swc").substr(0, 8), "ok 2000 ");
}

TEST_F(TraceImport, FinishingMarks)
{
    // 1-2, 2 branches to 3 and 4-5; 5 has a state already; 3 has a key that only begins with
    // "state"; 6 stands alone; 7-8 with a loop from 8 back to 1.
    const std::string swc = "1 1 10 10 10 1 -1\n"
                            "2 1 12 10 10 1 1\n"
                            "3 1 14 12 10 1 2\n"
                            "#Vorn!3@state2=x\n"
                            "4 1 14 8 10 1 2\n"
                            "5 1 16 8 10 1 4\n"
                            "#Vorn!5@state=done\n"
                            "6 2 30 30 10 1 -1\n"
                            "7 1 20 20 10 1 -1\n"
                            "8 1 22 20 10 1 7\n"
                            "#Vorn!8/1\n";
    work.write("fin.swc", swc);
    // What comes back: the tips 3 and 7 get "state=end"; 1 and 8 are no tips (the loop joins
    // them), 5 keeps its own state, 6 has no link at all.
    work.write("fin-expected.swc", swc + "#Vorn!3@state=end\n#Vorn!7@state=end\n");
    auto r = run_import("--import-fin", "fin.swc", "fin");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exported_against("fin", "fin-expected.swc", true), "ok 8 6\n") << r.err;
}

TEST_F(TraceImport, EmptyBadAndStuckFiles)
{
    work.write("empty.swc", "# nothing here\n");
    work.write("bad.swc", "1 1 0 0 0 1 -1\n2 1 0 0 x 1 1\n");
    // Each node waits for the other: no patch can start.
    work.write("stuck.swc", "1 1 0 0 0 1 -1\n2 1 5 0 0 1 -1\n#Vorn!1/2\n#Vorn!2/1\n");
    // No node: done before any connection (nothing listens on this port).
    work.write("none.cfg", "[client]\npassword=x\n");
    auto empty = run_tool(bin, {"--import", "empty.swc", "-c", "none.cfg", "u@127.0.0.1:1/p"},
                          {.dir = work.path(), .env = {"HOME=" + work.path().string()}});
    EXPECT_EQ(empty.status, 0) << empty.err;
    auto bad = run_import("--import", "bad.swc", "plain");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Failed to read swc file."), std::string::npos) << bad.err;
    // The session starts while the file is read; a file that cannot be read is still what is
    // reported when the server cannot be reached either.
    auto bad_unreached = run_tool(bin, {"--import", "bad.swc", "-c", "none.cfg", "u@127.0.0.1:1/p"},
                                  {.dir = work.path(), .env = {"HOME=" + work.path().string()}});
    EXPECT_EQ(bad_unreached.status, 1);
    EXPECT_NE(bad_unreached.err.find("fatal: Failed to read swc file.\n"), std::string::npos)
        << bad_unreached.err;
    EXPECT_EQ(bad_unreached.err.find("unable to connect"), std::string::npos) << bad_unreached.err;
    const std::uint64_t before = commits_of("plain");
    auto stuck = run_import("--import", "stuck.swc", "plain");
    EXPECT_EQ(stuck.status, 1);
    EXPECT_NE(stuck.err.find("fatal: failed to import: a loop partner is never committed"),
              std::string::npos)
        << stuck.err;
    EXPECT_EQ(commits_of("plain"), before);
}

} // namespace
