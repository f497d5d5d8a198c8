// SWC input and the difference marks: which nodes and links are added, deleted, equal or
// changed, the files' failures, gzip input, the loop pass, and the load as a pool job.
#include "show/session.hh"
#include "show/swc-loader.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

namespace {

using vorn::show::DiffState;
using vorn::show::NodeMap;

// Writes short SWC texts to files in a temporary folder, loads them through load_swc into one node
// map and checks what the map then holds. The files come in two sides, shown and compared, and a
// node or link is judged by which side has it. The load helper empties the map before it loads, so
// a test can load several times; tests that call load_swc directly have to clear the map
// themselves. The last test does without the fixture and runs a session's load on the pool, with
// this thread turning the main loop.
class SwcLoad : public ::testing::Test {
protected:
    // Loads the shown texts against the compared ones (written to files first).
    vorn::show::LoadResult load(const std::vector<std::string>& shown,
                                const std::vector<std::string>& compared = {})
    {
        // The vector's size is read before the push, so files are named by position: s0.swc,
        // s1.swc for the shown side, c0.swc, c1.swc for the compared one. FailuresNameTheFile
        // expects exactly these names.
        std::vector<std::filesystem::path> a, b;
        for (auto& t : shown)
            a.push_back(dir.write("s" + std::to_string(a.size()) + ".swc", t));
        for (auto& t : compared)
            b.push_back(dir.write("c" + std::to_string(b.size()) + ".swc", t));
        // Cleared before the load and not after it, so that a test can still look at the nodes
        // left behind when load_swc throws.
        nodes.clear();
        return vorn::show::load_swc(nodes, a, b);
    }
    // A link is stored at both of its nodes, each under the other's id. The state is looked up
    // from both ends and has to agree, so the order of a and b does not matter.
    DiffState link_state(std::uint64_t a, std::uint64_t b)
    {
        auto* ab = nodes.at(a).links.find(b);
        auto* ba = nodes.at(b).links.find(a);
        EXPECT_TRUE(ab && ba);
        EXPECT_EQ(ab->state, ba->state) << "both ends carry the same state";
        return ab->state;
    }
    // GoogleTest builds a new fixture for each test, so files and nodes carry over between the
    // loads of one test but not from test to test.
    vorn::test::temp_dir dir;
    NodeMap nodes;
};

TEST_F(SwcLoad, ChangedOrEqualNodes)
{
    struct row {
        const char* name;
        std::string shown, compared;
        DiffState want;
    };
    // The columns are id, type, x, y, z, radius and parent, where parent -1 means none.
    const std::string base = "1 3 10 20 30 2 -1\n";
    // The second row moves x by 0.0001, less than the 1/1024 step of the fixed-point position, so
    // 10 and 10.0001 share one integer position and the change must still be seen.
    const row rows[] = {
        {"same data", base, base, DiffState::Eq},
        {"moved less than a fixed-point step", base, "1 3 10.0001 20 30 2 -1\n", DiffState::Chg},
        {"moved", base, "1 3 11 20 30 2 -1\n", DiffState::Chg},
        {"radius", base, "1 3 10 20 30 2.5 -1\n", DiffState::Chg},
        {"type", base, "1 4 10 20 30 2 -1\n", DiffState::Chg},
        {"misc word", base, base + "#Vorn!1=00010000\n", DiffState::Chg},
        {"annotation order does not count", base + "#Vorn!1@a=1\n#Vorn!1@b\n",
         base + "#Vorn!1@b\n#Vorn!1@a=1\n", DiffState::Eq},
        {"annotation value", base + "#Vorn!1@a=1\n", base + "#Vorn!1@a=2\n", DiffState::Chg},
        {"annotation missing", base + "#Vorn!1@a=1\n", base, DiffState::Chg},
        {"dot keys are dropped", base + "#Vorn!1@.seen=1\n", base + "#Vorn!1@.other\n",
         DiffState::Eq},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        load({r.shown}, {r.compared});
        EXPECT_EQ(nodes.at(1).state, r.want);
    }
    load({base + "#Vorn!1@b\n#Vorn!1@a=1\n"}, {base + "#Vorn!1@a=1\n#Vorn!1@b\n"});
    EXPECT_EQ(nodes.at(1).more().annots, (std::vector<std::string>{"a=1", "b"})) << "kept sorted";

    load({base}, {"1 3 10.5 20 30 2 -1\n"});
    // The delta is compared minus shown: 10.5 - 10 = 0.5 on x, and zero on the axes that agree.
    EXPECT_EQ(nodes.at(1).more().delta, (std::array<double, 3>{0.5, 0, 0}));
    // attr0 holds the compared version, with the position in steps of 1/1024: 10.5 * 1024 = 10752.
    EXPECT_EQ(nodes.at(1).more().attr0.ipos[0], 10752);
}

TEST_F(SwcLoad, AddedDeletedAndEqualLinks)
{
    // 1-2-3 shown; 1-2, 2-4 and the extra link 1/3 compared.
    load({"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 3 2 0 0 1 2\n"},
         {"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n4 3 0 5 0 1 2\n3 3 2 0 0 1 -1\n#Vorn!1/3\n"
          "#Vorn!4@note=x\n#Vorn!4=00010000\n"});
    EXPECT_EQ(nodes.at(1).state, DiffState::Eq);
    // Node 3 has parent 2 in the shown file and -1 in the compared one and is still equal: a
    // different parent shows up as a difference of links, not of the node.
    EXPECT_EQ(nodes.at(3).state, DiffState::Eq);
    EXPECT_EQ(nodes.at(4).state, DiffState::Del);
    EXPECT_EQ(link_state(1, 2), DiffState::Eq);
    EXPECT_EQ(link_state(2, 3), DiffState::Add);
    EXPECT_EQ(link_state(2, 4), DiffState::Del);
    EXPECT_EQ(link_state(1, 3), DiffState::Del) << "a link only compared, between equal nodes";
    // A node only the compared files hold has their data as its shown version.
    EXPECT_EQ(nodes.at(4).pos, (std::array<double, 3>{0, 5, 0}));
    // annots belongs to the shown side, which lacks node 4, so it stays empty; the compared
    // annotations are in annots0.
    EXPECT_TRUE(nodes.at(4).more().annots.empty());
    EXPECT_EQ(nodes.at(4).more().annots0, std::vector<std::string>{"note=x"});
    EXPECT_TRUE(nodes.at(4).attr.misc.proofread()) << "its misc word is the one drawn";

    // Nothing compared: everything is equal.
    load({"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n#Vorn!2@x\n"});
    EXPECT_EQ(nodes.at(1).state, DiffState::Eq);
    EXPECT_EQ(nodes.at(2).state, DiffState::Eq);
    EXPECT_EQ(link_state(1, 2), DiffState::Eq);
}

TEST_F(SwcLoad, RootAnnotations)
{
    load({"1 1 0 0 0 1 -1\n2 1 0 0 0 1 -1\n3 1 0 0 0 1 -1\n4 1 0 0 0 1 -1\n5 1 0 0 0 1 -1\n"
          "#Vorn!1@root\n#Vorn!2@root=neuronA\n#Vorn!3@root=seg12\n#Vorn!4@roots=x\n"
          "#Vorn!5@.root\n"});
    // The key has to be root itself, with or without a value: roots=x does not count, nor does the
    // dropped dot key. The value matters too, since neuronA makes a root and seg12 does not.
    EXPECT_TRUE(nodes.at(1).root);
    EXPECT_TRUE(nodes.at(2).root);
    EXPECT_FALSE(nodes.at(3).root);
    EXPECT_FALSE(nodes.at(4).root);
    EXPECT_FALSE(nodes.at(5).root);
    EXPECT_TRUE(nodes.at(5).more().annots.empty());
    EXPECT_EQ(nodes.at(2).more().annots, std::vector<std::string>{"root=neuronA"});
}

TEST_F(SwcLoad, GzipByTheLastExtensionOnly)
{
    const std::string text = "1 1 0 0 0 1 -1\n2 3 4 0 0 1 1\n";
    auto plain = dir.write("n.swc", text);
    // With -k gzip keeps n.swc and writes n.swc.gz next to it.
    vorn::test::tool_output("gzip", {"-k", plain.string()});
    std::filesystem::path gz = plain.string() + ".gz";
    // Here .gz is in the middle of the name and the content is plain text, so the load works only
    // if the last extension alone decides.
    auto named = dir.write("m.gz.swc", text);
    nodes.clear();
    vorn::show::load_swc(nodes, {gz}, {named});
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes.at(2).state, DiffState::Eq);

    // gzip bytes under a name that does not end in .gz are text, and not SWC.
    std::filesystem::copy_file(gz, dir.path() / "z.gz.swc");
    nodes.clear();
    EXPECT_THROW(vorn::show::load_swc(nodes, {dir.path() / "z.gz.swc"}, {}), std::runtime_error);
    // A truncated gzip stream fails the same way as a bad line.
    auto bytes = vorn::test::read_file(gz);
    // Half of the bytes leaves a stream that begins as gzip but lacks its end and trailer.
    auto cut = dir.write("cut.swc.gz", bytes.substr(0, bytes.size() / 2));
    nodes.clear();
    try {
        vorn::show::load_swc(nodes, {cut}, {});
        ADD_FAILURE() << "a truncated file loaded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read swc file.");
    }
}

TEST_F(SwcLoad, FailuresNameTheFile)
{
    struct row {
        std::vector<std::string> shown, compared;
        const char* msg;
        const char* file;
    };
    const std::string one = "1 1 0 0 0 1 -1\n";
    // An id may appear on both sides but not twice on one side, and the file with the second
    // occurrence is blamed. A parent column already makes a link, so 2/1 after node 2 with parent
    // 1 repeats it, and so does 1/2 written the other way round. An annotation for a node that no
    // line has defined counts as a read failure.
    const row rows[] = {
        {{"1 1 0 0 x 1 -1\n"}, {}, "Failed to read swc file.", "s0.swc"},
        {{one, one}, {}, "dup node", "s1.swc"},
        {{one}, {one, one}, "dup node", "c1.swc"},
        {{one + "2 1 0 0 0 1 1\n#Vorn!2/1\n"}, {}, "dup link", "s0.swc"},
        {{one + "2 1 0 0 0 1 -1\n"}, {one + "2 1 0 0 0 1 1\n#Vorn!1/2\n"}, "dup link", "c0.swc"},
        {{one + "#Vorn!5@key=x\n"}, {}, "Failed to read swc file.", "s0.swc"},
        {{one + "#Vorn!1/1\n"}, {}, "link to itself", "s0.swc"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.msg);
        try {
            load(r.shown, r.compared);
            ADD_FAILURE() << "loaded";
        } catch (const vorn::show::file_error& e) {
            EXPECT_STREQ(e.what(), r.msg);
            // Only the last part of the path is compared, as the temporary folder is not fixed.
            EXPECT_EQ(std::filesystem::path(e.file).filename(), r.file);
        }
    }
    nodes.clear();
    EXPECT_THROW(vorn::show::load_swc(nodes, {dir.path() / "s0.swc"}, {dir.path() / "absent"}),
                 vorn::show::file_error);

    // Failing late in a large file (read ahead in batches), the nodes before the failure are
    // loaded, as line by line.
    std::string big;
    // Node 1 gets parent -1 and every later node the one before it, giving a chain of 20000.
    for (int i = 1; i <= 20000; i++)
        big += std::to_string(i) + " 3 0 0 0 1 " + std::to_string(i - 1 ? i - 1 : -1) + "\n";
    // One tail repeats an id, the other has an unreadable parent. The valid node 20002 after
    // either must not be loaded, so the count stays at 20000.
    for (const char* tail : {"20000 3 0 0 0 1 -1\n", "20001 3 0 0 0 1 x\n"}) {
        EXPECT_THROW(load({big + tail + "20002 3 0 0 0 1 -1\n"}), vorn::show::file_error);
        EXPECT_EQ(nodes.size(), 20000u) << tail;
    }
}

TEST_F(SwcLoad, LoopsUnderRoots)
{
    // A triangle below a root: one extra link, all three links on the cycle.
    auto r = load({"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 3 0 1 0 1 1\n4 3 0 0 1 1 1\n"
                   "#Vorn!2/3\n#Vorn!1@root=n\n"});
    // Links 1-2, 1-3 and 1-4 form a tree, and only the extra link 2/3 closes a cycle.
    EXPECT_EQ(r.loops, 1u);
    for (auto [a, b] : {std::pair{1, 2}, {1, 3}, {2, 3}})
        EXPECT_TRUE(nodes.at(a).links.find(b)->in_loop) << a << "-" << b;
    // 1-4 is a side branch of the cycle, so it stays unmarked at both of its ends.
    EXPECT_FALSE(nodes.at(1).links.find(4)->in_loop);
    EXPECT_FALSE(nodes.at(4).links.find(1)->in_loop);

    // The same without a root: not looked at.
    r = load({"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 3 0 1 0 1 1\n#Vorn!2/3\n"});
    EXPECT_EQ(r.loops, 0u);

    // Two neurons 1-2-3 and 4-5-6 joined by 3/6: the whole path from root to root.
    r = load({"1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n3 3 2 0 0 1 2\n7 3 0 1 0 1 1\n"
              "4 1 9 0 0 1 -1\n5 3 8 0 0 1 4\n6 3 7 0 0 1 5\n"
              "#Vorn!1@root\n#Vorn!4@root\n#Vorn!3/6\n"});
    // Seven nodes with six links hold no cycle at all; the count of 1 comes from the link that
    // connects two roots.
    EXPECT_EQ(r.loops, 1u);
    for (auto [a, b] : {std::pair{1, 2}, {2, 3}, {3, 6}, {6, 5}, {5, 4}})
        EXPECT_TRUE(nodes.at(a).links.find(b)->in_loop) << a << "-" << b;
    EXPECT_FALSE(nodes.at(1).links.find(7)->in_loop);
}

// The load hands the loop pass the links it made instead of letting it walk the map: on random
// reconstructions (several roots, extra links, a node of many links, sparse ids, compared files
// that add deleted links and nodes) both give the same marks.
TEST_F(SwcLoad, GatheredLinksGiveTheSameLoopPass)
{
    std::mt19937 rng = vorn::test::seeded_rng();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        const int count = 50 + static_cast<int>(rng() % 300);
        std::vector<std::uint64_t> ids;
        // Holds each linked pair with the smaller id first, because a second link between the same
        // nodes fails the load in either direction.
        std::set<std::pair<std::uint64_t, std::uint64_t>> linked;
        std::string shown, compared;
        // Type, position and radius are the same for every node, so rounds differ only in ids,
        // links and roots.
        auto line = [](std::uint64_t id, std::int64_t parent) {
            return std::to_string(id) + " 3 1 2 3 1 " + std::to_string(parent) + "\n";
        };
        auto pair = [](std::uint64_t a, std::uint64_t b) {
            return std::pair{std::min(a, b), std::max(a, b)};
        };
        for (int i = 0; i < count; i++) {
            // About a quarter of the ids are large and scattered, the rest follow the count so
            // far: with four nodes present the next is 5. A repeat is skipped, since it would fail
            // as a dup node.
            std::uint64_t id = rng() % 4 == 0 ? 1000000 + rng() : ids.size() + 1;
            if (std::find(ids.begin(), ids.end(), id) != ids.end())
                continue;
            std::int64_t parent = -1;
            // The check for an empty list comes first, as there is no earlier node to pick and the
            // remainder by size would divide by zero. About one in ten later nodes also stays
            // without a parent, which gives several trees.
            if (!ids.empty() && rng() % 10 != 0) {
                // Every fifth node hangs below the first one, which so gathers many links.
                std::uint64_t p = rng() % 5 == 0 ? ids[0] : ids[rng() % ids.size()];
                parent = static_cast<std::int64_t>(p);
                linked.insert(pair(id, p));
            }
            shown += line(id, parent);
            // Added only after its parent is chosen, so a parent is always an earlier node and
            // parent links alone cannot form a cycle.
            ids.push_back(id);
        }
        for (int i = 0; i < count / 10; i++) {
            std::uint64_t a = ids[rng() % ids.size()], b = ids[rng() % ids.size()];
            // The test for a link to itself runs before the insert, so such a pair never enters
            // the set; a pair already in it is dropped.
            if (a != b && linked.insert(pair(a, b)).second)
                shown += "#Vorn!" + std::to_string(a) + "/" + std::to_string(b) + "\n";
        }
        // The same node can be drawn again, so there are between one and four roots.
        for (int i = 0; i < 4; i++)
            shown += "#Vorn!" + std::to_string(ids[rng() % ids.size()]) + "@root\n";
        // The compared file: the first half of the nodes as roots of their own, new nodes
        // below them, and extra links that the shown files lack.
        const std::size_t half = ids.size() / 2;
        for (std::size_t i = 0; i < half; i++)
            compared += line(ids[i], -1);
        // Parents come from the first half because the compared file defines only those nodes, and
        // a parent there has to be one of them.
        for (int i = 0; i < 20; i++)
            compared += line(5000000 + static_cast<std::uint64_t>(i),
                             static_cast<std::int64_t>(ids[rng() % half]));
        for (int i = 0; i < 10; i++) {
            std::uint64_t a = ids[rng() % half], b = ids[rng() % half];
            // The set already has the shown links, so what passes here is on the compared side
            // only.
            if (a != b && linked.insert(pair(a, b)).second)
                compared += "#Vorn!" + std::to_string(a) + "/" + std::to_string(b) + "\n";
        }

        for (bool with_compared : {false, true}) {
            auto r = with_compared ? load({shown}, {compared}) : load({shown});
            struct mark {
                std::int64_t root_id, parent;
                std::vector<bool> in_loop;
                bool operator==(const mark&) const = default;
            };
            // Lists the marks in map order and, within a node, in link order. The nodes and links
            // do not change between the two calls, so equal marks give equal lists.
            auto marks = [&] {
                std::vector<mark> m;
                for (auto& [id, n] : nodes) {
                    m.push_back({n.root_id, n.parent, {}});
                    n.links.for_each([&](const auto& l) { m.back().in_loop.push_back(l.in_loop); });
                }
                return m;
            };
            auto gathered = marks();
            // Wipes what the load's own pass wrote; otherwise a second pass that did nothing would
            // still compare equal.
            for (auto& [id, n] : nodes) {
                n.root_id = n.parent = -1;
                n.links.for_each([](auto& l) { l.in_loop = false; });
            }
            // Called with the map alone, the pass has to find the links by itself, and must reach
            // the same count as the load did.
            EXPECT_EQ(vorn::show::handle_loops(nodes), r.loops);
            EXPECT_TRUE(marks() == gathered) << "compared files: " << with_compared;
        }
    }
}

TEST_F(SwcLoad, CentreAndExtent)
{
    auto r = load({"1 1 -2 0 10 1 -1\n2 3 4 0.5 10 1 1\n"});
    // The centre is the middle of the bounding box: x (-2 + 4) / 2 = 1, y (0 + 0.5) / 2 = 0.25, z
    // 10.
    EXPECT_EQ(r.center, (std::array<double, 3>{1, 0.25, 10}));
    // The x range 4 - (-2) = 6 is the largest of the three; the second value is the first divided
    // by 10000.
    EXPECT_EQ(r.extent, (std::array<double, 2>{6, 6.0 / 10000}));
    r = load({"1 1 0 0 0 1 -1\n"});
    EXPECT_EQ(r.extent[0], 1) << "at least 1";
    r = load({"# no nodes\n"});
    EXPECT_EQ(r.center, (std::array<double, 3>{0, 0, 0}));
    // Without nodes there is no box, so the centre falls back to zero and the extent to its
    // minimum of 1.
    EXPECT_EQ(r.extent, (std::array<double, 2>{1, 1e-4}));
}

// The load as the window starts it: on the pool, continued on the GUI thread.
TEST(SessionLoad, RunsOnThePoolAndContinuesOnTheGuiThread)
{
    vorn::test::temp_dir dir;
    auto f = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n");
    GApplication* app =
        g_application_new("org.vornproject.Vorn.ShowTest", G_APPLICATION_NON_UNIQUE);
    auto ctx = std::make_shared<vorn::Context>(g_main_context_default(), app);
    // Makes this thread the owner of the default main context, so the ownership checks in the
    // callbacks below tell the GUI thread from a pool thread.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    for (bool fail : {false, true}) {
        vorn::show::SessionArgs args;
        args.swc_files = {fail ? dir.path() / "absent.swc" : f};
        auto s = std::make_shared<vorn::show::Session>(*ctx, std::move(args));
        s->_mode = "reconstruction";
        // Each flag starts at the value the test rejects, so a callback that never runs cannot
        // pass.
        bool job_on_gui = true, cont_on_gui = false, done = false;
        std::exception_ptr got;
        s->post_job(
            [&](vorn::show::Session& ss) {
                job_on_gui = g_main_context_is_owner(g_main_context_default());
                ss.load_data();
            },
            [&](vorn::show::Session&, std::exception_ptr err) {
                cont_on_gui = g_main_context_is_owner(g_main_context_default());
                got = err;
                done = true;
            });
        // Each turn blocks until the context has something to dispatch, so the limit counts
        // wakeups and not time. The continuation runs inside these turns on this thread and sets
        // done.
        for (int i = 0; i < 100000 && !done; i++)
            g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(done);
        EXPECT_FALSE(job_on_gui);
        EXPECT_TRUE(cont_on_gui);
        // An exception thrown by the job does not escape on the pool thread but reaches the
        // continuation as a pointer, which is null when the load succeeded.
        EXPECT_EQ(bool(got), fail);
        if (!fail) {
            EXPECT_EQ(s->_nodes.size(), 2u);
            EXPECT_EQ(s->_data.vcount, std::vector<std::int32_t>{2});
        }
    }
    g_main_context_release(g_main_context_default());
    ctx->join();
    // The context was created with app, so it is let go before the application's reference is
    // dropped.
    ctx.reset();
    g_object_unref(app);
}

} // namespace
