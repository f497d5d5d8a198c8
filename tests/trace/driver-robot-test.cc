// The tracing robot of vorn-trace-test against the real vorn-gather: the blocks it commits with
// their "traced=" entries (read back by a second client replaying the repository), the skips of
// a later run and near the somas, the overlap rule of -j2, the limit of --maxiter, the end at
// the first empty queue when no one is at the console, the first block loaded without waiting
// for the download's login time-out, the evaluation mode and the proofread resets, the benchmark
// (also when another user's commit between two of its commits is answered RETRY) and the sampler.
#include "trace-server.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/server-fixture.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/commit-info.hh"
#include "vorn/cube.hh"
#include "vorn/edge-model.hh"
#include "vorn/nrrd-output.hh"
#include "vorn/streambuf.hh"

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace vorn::test;
using vorn::delta;
using vorn::node_id;
using T = vorn::delta_type;

const std::string bin = VORN_TRACE_TEST_BIN;
const std::string shipped = VORN_TRACE_BIN;

// The volume of the catalog: bright lines run along x at y = 100 and y = 200, z = 10, from
// x = 20 to 240, so that every candidate block holds some (the server refuses a patch without
// nodes); the test's tracing step puts a node on each of their voxels. For the evaluation:
// bright single voxels at (60, 100, 30) and (80, 100, 30).
bool bright(unsigned x, unsigned y, unsigned z)
{
    return ((y == 100 || y == 200) && z == 10 && x >= 20 && x <= 240) ||
           (y == 100 && z == 30 && (x == 60 || x == 80));
}

void write_nrrd(const fs::path& p, std::array<std::uint32_t, 3> size,
                std::array<std::uint32_t, 3> origin, bool lines)
{
    vorn::cube c(vorn::cube_type::u16, size);
    auto v = c.view();
    std::memset(v.data(), 0, v.zstride() * v.depth());
    if (lines)
        for (unsigned z = 0; z < size[2]; ++z)
            for (unsigned y = 0; y < size[1]; ++y)
                for (unsigned x = 0; x < size[0]; ++x)
                    if (bright(origin[0] + x, origin[1] + y, origin[2] + z))
                        *reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() +
                                                          y * v.ystride() + 2 * x) = 65535;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    vorn::nrrd_output(out, true).finish(c);
}

void write_volume(const fs::path& data, const std::string& project)
{
    std::ofstream(data / (project + ".catalog")) << volume_catalog;
    const fs::path dir = data / project;
    write_nrrd(dir / "ov.nrrd", {64, 64, 16}, {0, 0, 0}, false);
    for (std::uint32_t z = 0; z < 64; z += 32)
        for (std::uint32_t y = 0; y < 256; y += 64)
            for (std::uint32_t x = 0; x < 256; x += 64) {
                char name[80];
                std::snprintf(name, sizeof name, "cubes/z%08u/y%08u.x%08u.nrrd", z, y, x);
                write_nrrd(dir / name, {64, 64, 32}, {x, y, z}, true);
            }
}

delta<T::add_patch_> patch(const std::vector<std::array<double, 3>>& points, bool chained,
                           std::vector<vorn::prop_entry> props = {})
{
    delta<T::add_patch_> d;
    for (std::size_t i = 0; i < points.size(); ++i)
        d.nodes.push_back({at(points[i][0], points[i][1], points[i][2]),
                           chained ? static_cast<std::uint32_t>(i) : 0u});
    d.props = std::move(props);
    return d;
}

class TraceRobot : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new data_dir({{"admin", 1, "adminpw"}, {"ann", 2, "annpw"}, {"other", 1, "otherpw"}},
                           {{"p", 1, ""},
                            {"r", 1, ""},
                            {"m", 1, ""},
                            {"e", 1, ""},
                            {"x", 1, ""},
                            {"b", 1, ""},
                            {"s", 1, ""},
                            {"y", 1, ""}});
        for (const char* p : {"p", "r", "m", "e", "s"})
            write_volume(dir->path / "DATA", p);
        // x: the catalog without its cube files; b: no image is read.
        std::ofstream(dir->path / "DATA" / "x.catalog") << volume_catalog;
        std::ofstream(dir->path / "DATA" / "b.catalog") << volume_catalog;
        std::ofstream(dir->path / "DATA" / "y.catalog") << volume_catalog;
        srv = new server_proc(dir->path);
        // p: a chain whose ends propose the blocks at x = 0 and x = 128, which overlap.
        commit("p", T::add_patch_,
               encode(patch({{100, 100, 10}, {150, 100, 10}, {200, 100, 10}}, true)));
        // r: the same chain with a soma at its first node.
        commit(
            "r", T::add_patch_,
            encode(patch({{100, 100, 10}, {150, 100, 10}, {200, 100, 10}}, true, {{1, "root=1"}})));
        // m: four single nodes, one in each of the four candidate blocks.
        commit(
            "m", T::add_patch_,
            encode(patch({{100, 100, 10}, {200, 100, 10}, {100, 200, 10}, {200, 200, 10}}, false)));
        // e: two bright nodes, one dark one, and one too close to the volume's face to score.
        commit("x", T::add_patch_, encode(patch({{100, 100, 10}}, false)));
        // s: six parallel chains of 100 nodes along x; at z = 30 the ones at y = 90 and 92 lie
        // 2 apart, the one at y = 100 is 8 from both; the rest lie at z = 60, too close to the
        // volume's face for a patch, so that they count among the segments only.
        delta<T::add_patch_> chains;
        for (double y : {90.0, 92.0, 100.0, 110.0, 120.0, 130.0})
            for (int x = 40; x < 140; ++x) {
                const auto n = static_cast<std::uint32_t>(chains.nodes.size());
                chains.nodes.push_back({at(x, y, y > 100 ? 60 : 30), x == 40 ? 0u : n});
            }
        commit("s", T::add_patch_, encode(chains));
        // b: two chains of five nodes 250 apart, each within 50 of its first node.
        // y: the same, for another client's commit between the two.
        for (const char* p : {"b", "y"})
            for (double x0 : {10.0, 260.0})
                commit(p, T::add_patch_,
                       encode(patch({{x0, 5, 5},
                                     {x0 + 10, 5, 5},
                                     {x0 + 20, 5, 5},
                                     {x0 + 30, 5, 5},
                                     {x0 + 40, 5, 5}},
                                    true)));
        commit("e", T::add_patch_,
               encode(patch({{60, 100, 30}, {70, 100, 30}, {80, 100, 30}, {5, 100, 30}}, true)));
    }
    static void TearDownTestSuite()
    {
        delete srv;
        delete dir;
    }

    // base: the commits that the committing client is taken to hold.
    static void commit(const std::string& project, T type, const std::string& payload,
                       std::uint64_t base = 0, const std::string& user = "admin")
    {
        client c(*srv, dir->path / "certificate");
        ASSERT_EQ(c.line("LOGIN " + user + ":" + user + "pw").substr(0, 3), "OK ");
        ASSERT_EQ(c.select_loaded(project).substr(0, 3), "OK ");
        auto r = c.call(c.api.commit(c.ce, type, make_mem_file(payload), base, 0));
        ASSERT_TRUE(r && *r) << error_of(r);
        ASSERT_NE(r->get().nid0, 0u);
    }

    // A second client's replay of every commit of the project.
    static std::unique_ptr<vorn::edge_model> replay(const std::string& project)
    {
        auto m = std::make_unique<vorn::edge_model>();
        client c(*srv, dir->path / "certificate");
        EXPECT_EQ(c.line("LOGIN admin:adminpw").substr(0, 3), "OK ");
        auto sel = c.call(c.api.select(c.ce, project));
        EXPECT_TRUE(sel && *sel);
        const std::uint64_t n = sel->get().num_commits;
        auto r = c.call(c.api.get_commits(c.ce, make_mem_file(history_body(0, {})), n));
        EXPECT_TRUE(r && *r) << error_of(r);
        auto sb = vorn::make_streambuf(std::move(r->get().file));
        for (std::uint64_t i = 0; i < n; ++i) {
            vorn::commit_info ci;
            EXPECT_TRUE(ci.load(*sb)) << i;
            vorn::edge_model::loader l(*m);
            EXPECT_TRUE(l.replay<std::logic_error>(ci, *sb)) << i;
        }
        vorn::edge_model::updater u(*m);
        EXPECT_TRUE(u.apply());
        return m;
    }
    static std::multiset<std::string> traced_entries(const std::string& project)
    {
        auto m = replay(project);
        std::multiset<std::string> out;
        for (const auto& l : m->_logs)
            if (l.rfind("traced=", 0) == 0)
                out.insert(l);
        return out;
    }

    fs::path config(const std::string& password)
    {
        const std::string cfg = "[client]\ncertificate=" + (dir->path / "certificate").string() +
                                "\npassword=" + password + "\n";
        auto p = work.write(password + ".cfg", cfg);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }
    std::string repo(const std::string& user, const std::string& project)
    {
        return user + "@127.0.0.1:" + std::to_string(srv->port) + "/" + project;
    }
    run_result run_trace(std::vector<std::string> args, const std::string& project,
                         const std::string& program = bin, const std::string& user = "admin",
                         std::vector<std::string> env = {})
    {
        args.insert(args.begin(), {"-c", config(user + "pw").string()});
        args.push_back(repo(user, project));
        env.insert(env.end(), {"HOME=" + work.path().string(), "VORN_DEBUG=1"});
        auto r = run_tool(program, args, {.dir = work.path(), .env = env});
        r.err = without_alpn(r.err);
        return r;
    }

    static data_dir* dir;
    static server_proc* srv;
    temp_dir work;
};

data_dir* TraceRobot::dir = nullptr;
server_proc* TraceRobot::srv = nullptr;

TEST_F(TraceRobot, TracesEachBlockOnceAndSkipsThemLater)
{
    // -j2: the two candidates overlap, so the second starts only after the first is committed.
    auto first = run_trace({"-j2"}, "p");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("Server: "), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("\nUser: admin gecos\nCommits: 1\nDown-sampled data: overview\n"
                             "Data: cubes\n"),
              std::string::npos)
        << first.err;
    // Every block taken is committed before the next one is taken.
    std::regex step("cur cube: \\[|commit res: ");
    std::string order;
    for (std::sregex_iterator it(first.err.begin(), first.err.end(), step), end; it != end; ++it)
        order += it->str()[1] == 'u' ? 'B' : 'C';
    EXPECT_EQ(order, "BCBC") << first.err; // block, its commit, block, its commit
    // With nobody at the console the run ends at its first empty queue.
    EXPECT_NE(first.err.find("retry? (y/n): \n"), std::string::npos) << first.err;
    EXPECT_EQ(traced_entries("p"), (std::multiset<std::string>{"traced=0:0:0", "traced=128:0:0"}));
    // The test tracing step found the bright line in both blocks.
    auto m = replay("p");
    EXPECT_GT(m->_nodes.size(), 200u);

    auto second = run_trace({}, "p");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(count_of(second.err, "1skip it, previously traced"), 2u) << second.err;
    EXPECT_EQ(count_of(second.err, "commit res: "), 0u) << second.err;
    EXPECT_EQ(traced_entries("p").size(), 2u);
}

TEST_F(TraceRobot, DistanceToTheSomas)
{
    // Within 100 of the soma: the block at x = 128 is out of range.
    auto near = run_trace({"--near=100"}, "r");
    ASSERT_EQ(near.status, 0) << near.err;
    EXPECT_EQ(count_of(near.err, "1skip it, out of range"), 1u) << near.err;
    EXPECT_EQ(traced_entries("r"), (std::multiset<std::string>{"traced=0:0:0"}));
    // At least 50 away: the first block (traced before) is now near the soma.
    auto distant = run_trace({"--distant=50"}, "r");
    ASSERT_EQ(distant.status, 0) << distant.err;
    EXPECT_EQ(count_of(distant.err, "1skip it, near soma"), 1u) << distant.err;
    EXPECT_EQ(count_of(distant.err, "1skip it, previously traced"), 0u) << distant.err;
    EXPECT_EQ(traced_entries("r"), (std::multiset<std::string>{"traced=0:0:0", "traced=128:0:0"}));
}

TEST_F(TraceRobot, OneBlockWithoutJobsAndALimitOfThree)
{
    // -j0 asks after every block; the closed input ends the run after the first.
    auto one = run_trace({"-j0"}, "m");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(count_of(one.err, "retry? (y/n): "), 1u) << one.err;
    EXPECT_EQ(traced_entries("m").size(), 1u);
    // Three jobs, then the end without a question; the block traced before is not one of them.
    auto three = run_trace({"--maxiter=3"}, "m");
    ASSERT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(count_of(three.err, "retry? (y/n): "), 0u) << three.err;
    auto all = traced_entries("m");
    EXPECT_EQ(all, (std::multiset<std::string>{"traced=0:0:0", "traced=0:128:0", "traced=128:0:0",
                                               "traced=128:128:0"}))
        << one.err << three.err;
}

TEST_F(TraceRobot, ABlockThatNeverArrives)
{
    // Waits of 20 ms, and steps of 1 ms between the attempts.
    auto r = run_trace({}, "x", bin, "admin", {"VORN_TRACE_TEST_WAITS=20000,1000,0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_of(r.err, "retry in "), 10u) << r.err;
    EXPECT_NE(r.err.find("fatal: failed to load cube\n"), std::string::npos) << r.err;
    EXPECT_EQ(traced_entries("x").size(), 0u);
}

TEST_F(TraceRobot, BenchmarkMarksEveryRunPaced)
{
    const auto start = std::chrono::steady_clock::now();
    auto r = run_trace({"--benchmark"}, "b");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    // One commit per chain, the second one at least 2 s after the first.
    EXPECT_EQ(count_of(r.err, "\ndt: "), 2u) << r.err;
    EXPECT_GE(took, std::chrono::seconds(2));
    auto m = replay("b");
    for (const auto& [id, e] : m->_edges)
        for (const auto& p : e.points)
            EXPECT_TRUE(p.misc.proofread()) << id;
    // Nothing is left to mark: the mode ends at once.
    auto again = run_trace({"--benchmark"}, "b");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(count_of(again.err, "dt: "), 0u) << again.err;
}

TEST_F(TraceRobot, AnotherClientsCommitBetweenSyncAndCommit)
{
    // While the benchmark waits after its first commit, another user adds a chain along both
    // chains (the same user's second session would unbind the tracer's); the tracer's history
    // lacks it, so the server answers its next commit with RETRY.
    const fs::path log = work.path() / "y.err";
    // The standard error goes to a file that the test reads while the tracer runs.
    const char* redirect = "import os, sys\n"
                           "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
                           "os.dup2(fd, 2)\n"
                           "os.execv(sys.argv[2], sys.argv[2:])\n";
    run_result r;
    std::thread tracer([&] {
        r = run_tool("python3",
                     {"-c", redirect, log.string(), bin, "--benchmark", "-c",
                      config("adminpw").string(), repo("admin", "y")},
                     {.dir = work.path(),
                      .env = {"HOME=" + work.path().string(), "VORN_DEBUG=1",
                              "VORN_TRACE_TEST_WAITS=1000000,1000000,4000000"}});
    });
    bool first = false;
    for (int i = 0; i < 6000 && !first; ++i) {
        first = fs::exists(log) && read_file(log).find("\ndt: ") != std::string::npos;
        if (!first)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(first);
    // Commits 0 to 2 are the two chains and the tracer's first one.
    commit("y", T::add_patch_, encode(patch({{5, 5, 5}, {300, 5, 5}}, true)), 3, "other");
    tracer.join();
    const std::string err = without_alpn(read_file(log));
    ASSERT_EQ(r.status, 0) << err;
    // The refusal names no node and commit id 1; the tracer loads the other commit and marks
    // what is left, the other user's nodes too, with its next commits.
    EXPECT_EQ(count_of(err, "commit res: 01"), 1u) << err;
    auto m = replay("y");
    for (const auto& [id, e] : m->_edges)
        for (const auto& p : e.points)
            EXPECT_TRUE(p.misc.proofread()) << id << err;
}

TEST_F(TraceRobot, SamplesLabelledByTheirDistanceToOtherEdges)
{
    auto r = run_trace({"--sample", "out.samp"}, "s");
    ASSERT_EQ(r.status, 0) << r.err;
    // Step 28's independent reader: every record inflates to a whole patch.
    const std::string records = tool_output(
        "python3", {VORN_TEST_SOURCE_DIR "/tests/trace/sample-file-peer.py", "read", "out.samp"},
        {.dir = work.path()});
    std::map<std::string, std::size_t> labels;
    std::istringstream in(records);
    for (std::string label, how; in >> label >> how;)
        ++labels[label];
    EXPECT_EQ(labels["0"], 200u) << records;
    EXPECT_EQ(labels["1"], 100u);
    EXPECT_GT(labels["-1"], 0u);
    EXPECT_LE(labels["-1"], 300u);
    // The evaluator's training mode reads the file.
    work.write("train.params", "");
    auto train =
        run_tool(bin, {"--train-resnet", "train.params", "out.samp"}, {.dir = work.path()});
    EXPECT_EQ(train.status, 0) << train.err;
}

TEST_F(TraceRobot, ShippedProgramHasNoTracingStep)
{
    auto r = run_trace({}, "p", shipped);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fatal: tracing step not implemented\n"), std::string::npos) << r.err;
}

// The x positions of the nodes that vorn-export shows as proofread (bit 16 of the misc word).
std::set<double> proofread_in_export(const std::vector<std::string>& args, const fs::path& dir)
{
    auto r = run_tool(VORN_EXPORT_BIN, args, {.dir = dir});
    EXPECT_EQ(r.status, 0) << r.err;
    // An independent reading of the node and misc lines.
    auto xs = tool_output("python3", {"-c",
                                      "import sys\n"
                                      "x = None\n"
                                      "for l in open(sys.argv[1]):\n"
                                      "    if l.startswith('#Vorn!-1='):\n"
                                      "        if int(l[9:], 16) & 0x10000: print(x)\n"
                                      "    elif l[:1].isdigit():\n"
                                      "        x = float(l.split()[2])\n",
                                      (dir / "out.swc").string()});
    std::set<double> out;
    std::istringstream in(xs);
    for (double x; in >> x;)
        out.insert(x);
    return out;
}

TEST_F(TraceRobot, EvaluationMarksBrightNodes)
{
    work.write("ev.params", "parameters");
    auto r = run_trace({"-E", "ev.params"}, "e");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> exp = {"-c", config("annpw").string(), repo("ann", "e"),
                                          "out.swc"};
    // The bright nodes; the dark one is rejected, the one at the face cannot be scored, and
    // neither keeps the run from ending.
    EXPECT_EQ(proofread_in_export(exp, work.path()), (std::set<double>{60, 80})) << r.err;
    EXPECT_EQ(count_of(r.err, "commit res: "), 1u) << r.err;

    // The shipped program has no evaluator.
    auto none = run_trace({"-E", "ev.params"}, "e", shipped);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("fatal: evaluator not implemented\n"), std::string::npos) << none.err;

    // The node ids by their x position.
    std::map<double, node_id> ids;
    {
        auto m = replay("e");
        for (const auto& [n, pos] : m->_nodes)
            ids[m->position_attr(pos).x()] = n;
    }
    // Each reset clears what it selects and nothing else: a difference file the nodes it names,
    // the automatic selection the nodes with an error, every node with --reset-all.
    work.write("80.diff", "+" + std::to_string(ids.at(80)) + "\n");
    auto by_diff = run_trace({"--reset", "--diff=80.diff"}, "e");
    ASSERT_EQ(by_diff.status, 0) << by_diff.err;
    EXPECT_EQ(proofread_in_export(exp, work.path()), std::set<double>{60}) << by_diff.err;
    auto nothing = run_trace({"--reset"}, "e");
    ASSERT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(count_of(nothing.err, "commit res: "), 0u) << nothing.err;
    EXPECT_EQ(proofread_in_export(exp, work.path()), std::set<double>{60});
    // The evaluation marks the node again; an error on the other one selects it alone.
    auto again = run_trace({"-E", "ev.params"}, "e");
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(proofread_in_export(exp, work.path()), (std::set<double>{60, 80}));
    commit("e", T::add_prop_, encode(delta<T::add_prop_>{{ids.at(60), 0}, {}, "error=gap"}),
           commits_of(*srv, dir->path / "certificate", "e"));
    auto by_error = run_trace({"--reset"}, "e");
    ASSERT_EQ(by_error.status, 0) << by_error.err;
    EXPECT_EQ(proofread_in_export(exp, work.path()), std::set<double>{80}) << by_error.err;
    auto reset = run_trace({"--reset-all"}, "e", bin, "admin");
    ASSERT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(proofread_in_export(exp, work.path()), std::set<double>{});
}

} // namespace
