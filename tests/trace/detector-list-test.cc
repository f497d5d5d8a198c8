// The detector's training lists and sample store: the list grammar, variables and includes,
// SWC samples and their labels, and the sampling cubes of a channel.
#include "trace/detector-train.hh"
#include "vorn-test/temp-dir.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

namespace vorn::trace {
namespace {

using vorn::test::temp_dir;

// Each line gives id, type, x, y, z, radius and parent id: three nodes in a row at x = 0, 4 and 8,
// all with radius 2. A channel that reads this file gains three samples, which is where the sample
// counts 3 and 9 in the list tests come from.
const char* const chain_swc = "1 3 0 0 0 2 -1\n2 3 4 0 0 2 1\n3 3 8 0 0 2 2\n";
// The voxel sizes 2, 2 and 4 on the diagonal differ from 1, so a missing conversion from world
// units to voxels changes the results. None of the list tests writes vol.nrrd: reading a list has
// to succeed from the catalog entry alone.
const char* const catalog = "[vol]\nlocation=vol.nrrd\nsize=8 8 4\ndirection=2 0 0 0 2 0 0 0 4\n";

// An empty error means that the list was read to its end; err holds what went to stderr in either
// case.
struct list_run {
    std::string error;
    std::string err;
};

// Turns the outcome of read_list into data that a table row can compare. Only std::runtime_error
// becomes text; another exception type would leave the function with the capture still running.
list_run read_one(Helper& h, const std::filesystem::path& list)
{
    list_run r;
    testing::internal::CaptureStderr();
    try {
        h.read_list(list);
    } catch (const std::runtime_error& e) {
        r.error = e.what();
    }
    // Placed after the catch so that the capture also ends when reading fails. GoogleTest allows
    // one stderr capture at a time, and the next row starts its own.
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Runs each list in its own directory with its own Helper. The file names in the lists are
// relative, so they resolve to the files written beside the list.
TEST(DetectorList, Grammar)
{
    struct row {
        const char* name;
        std::string list;
        const char* error;
        std::size_t channels, samples;
    };
    const std::string group = "swc_file a.swc\ncat_file c.cat\n";
    // Samples are channels times the three chain nodes, so "repeat 3" gives 3 and 9. With "repeat
    // 0" the first add_sample adds nothing but still uses up the group, so the second one fails;
    // both files are missing by then, and the message shows that the swc file is checked first.
    // The value 4294967296 is 2^32, one more than 32 unsigned bits can hold.
    const row rows[] = {
        {"one group", group + "add_sample\n", "", 1, 3},
        {"comments and blank lines", "# x\n\n" + group + "add_sample\n", "", 1, 3},
        {"CR LF without argument", "push\r\npop\r\n" + group + "add_sample\r\n", "", 1, 3},
        {"CR LF with argument", "swc_file a.swc\r\n", "wrong line", 0, 0},
        {"only spaces", "   \n", "wrong line", 0, 0},
        {"indented comment", "  # note\n", "wrong line", 0, 0},
        {"repeat 0 clears the group", "repeat 0\n" + group + "add_sample\nadd_sample\n",
         "no swc file", 0, 0},
        {"repeat 3", "repeat 3\n" + group + "add_sample\n", "", 3, 9},
        {"two cat files", "cat_file c.cat\ncat_file c.cat\n", "multiple cat file", 0, 0},
        {"no cat file", "swc_file a.swc\nadd_sample\n", "no cat file", 0, 0},
        {"no swc file", "cat_file c.cat\nadd_sample\n", "no swc file", 0, 0},
        {"swc_file without argument", "swc_file\n", "unknown cmd", 0, 0},
        {"empty argument", "repeat \n", "unknown cmd", 0, 0},
        {"push with argument", "push 1\n", "unknown var", 0, 0},
        {"unknown word", "frob 1\n", "unknown var", 0, 0},
        {"unknown command", "frob\n", "unknown cmd", 0, 0},
        {"repeat 2x", "repeat 2x\n", "error line", 0, 0},
        {"repeat -1", "repeat -1\n", "error line", 0, 0},
        {"repeat 2 and a blank", "repeat 2 \n", "error line", 0, 0},
        {"repeat too large", "repeat 4294967296\n", "error line", 0, 0},
        {"pop of the last level", "pop\n", "pop without push", 0, 0},
        {"missing include", "include nothing.lst\n", "failed to getline()", 0, 0},
        {"catalog without entries", "swc_file a.swc\ncat_file empty.cat\nadd_sample\n",
         "no image channel", 0, 0},
        {"unreadable swc still adds the cube", "swc_file missing.swc\ncat_file c.cat\nadd_sample\n",
         "", 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        dir.write("a.swc", chain_swc);
        dir.write("c.cat", catalog);
        dir.write("empty.cat", "# nothing\n");
        auto list = dir.write("t.lst", r.list);
        // A Helper collects channels, cubes and samples as it reads, so sharing one between rows
        // would add earlier rows to the counts.
        Helper h;
        auto res = read_one(h, list);
        EXPECT_EQ(res.error, r.error);
        // Rows that expect an error stop here; their two zero counts are not compared with
        // anything.
        if (*r.error)
            continue;
        EXPECT_EQ(h.sampler->channels.size(), r.channels);
        // The 8 x 8 x 4 volume gives a single cube per channel, so the channel count serves for
        // the cubes too.
        EXPECT_EQ(h.cubes.size(), r.channels);
        EXPECT_EQ(h.samples.size(), r.samples);
    }
    temp_dir dir;
    Helper h;
    // A missing top-level list is reported with a different text from a missing include, which the
    // table expects as "failed to getline()".
    EXPECT_EQ(read_one(h, dir / "none.lst").error, "failed to open file");
}

TEST(DetectorList, GroupsVariablesAndIncludes)
{
    temp_dir dir;
    dir.write("a.swc", chain_swc);
    dir.write("c.cat", catalog);
    // The included file closes a group with its own settings; afterwards the including file's
    // apply again. A group may start in one file and end in another.
    std::filesystem::create_directory(dir / "sub");
    // This file supplies the swc file and the closing add_sample for the cat_file named by the
    // including list. Its "../a.swc" is relative to sub, not to the directory of the outer list.
    dir.write("sub/inc.lst", "use_r 0\nforce 1\nswc_file ../a.swc\nadd_sample\n");
    // Three groups result: samples 0 to 2 from the include, 3 to 5 from the second group, and 6 to
    // 8 from the third, whose missing.swc is logged and skipped without ending the read.
    auto list = dir.write("t.lst", "cat_file c.cat\ninclude sub/inc.lst\n"
                                   "swc_file a.swc\ncat_file c.cat\nadd_sample\n"
                                   "swc_file a.swc\nswc_file missing.swc\ncat_file c.cat\n"
                                   "add_sample\n");
    Helper h;
    auto res = read_one(h, list);
    ASSERT_EQ(res.error, "");
    ASSERT_EQ(h.samples.size(), 9u);
    ASSERT_EQ(h.sampler->channels.size(), 3u);
    // The SWC position and radius in voxels: x / 2, radius / mean(2, 2).
    EXPECT_EQ(h.samples[1].x, 2.0);
    // The included file's "use_r 0" drops the radius to 0 for its own group; samples 3 and 6 come
    // from later groups and have 2 / 2 = 1 again.
    EXPECT_EQ(h.samples[0].r, 0.0);
    EXPECT_EQ(h.samples[3].r, 1.0);
    EXPECT_EQ(h.samples[6].r, 1.0);
    // A sample's channel counts from 1, while the keys of force and the index into channels count
    // from 0, so channel 2 goes with force.at(1).
    EXPECT_EQ(h.samples[3].channel, 2);
    EXPECT_TRUE(h.force.at(0));
    EXPECT_FALSE(h.force.at(1));
    // The chosen channel's voxel sizes move into the store; its direction becomes the identity.
    EXPECT_EQ(h.voxel_size, (std::array<double, 3>{2, 2, 4}));
    EXPECT_EQ(h.sampler->channels[0].xform.direction_inv[0], 1.0);
    // The path is joined as written and not normalised, hence the "sub/.." in the expected text.
    EXPECT_NE(res.err.find("add sample " + (dir / "sub/../a.swc").string() + "\n"),
              std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("failed to load swc: " + (dir / "missing.swc").string() + "\n"),
              std::string::npos);
    EXPECT_EQ(h.cubes.size(), 3u);
    EXPECT_EQ(h.cubes[2].members.size(), 3u);
    // Each list must have left the file stack at its end, the included one as well as the outer
    // one.
    EXPECT_TRUE(h.files_stk.empty());
}

// Loads small SWC texts directly through add_swc, without a list or catalog. The ids are those of
// the file, but parents are indices into samples, with -1 for none: in the chain, node 3 has
// parent 1, the index of node 2.
TEST(DetectorSamples, SwcLabelsMergesAndLimits)
{
    temp_dir dir;
    struct row {
        const char* name;
        std::string swc;
        const char* error;
        std::vector<std::int64_t> ids;
        std::vector<std::int32_t> labels;
        std::vector<std::int64_t> parents;
        const char* err_text;
    };
    // Nodes 2 to 12 all name node 1 as parent, which makes the eleven children that the loader
    // refuses.
    std::string eleven = "1 3 0 0 0 1 -1\n";
    for (int i = 2; i <= 12; ++i)
        eleven += std::to_string(i) + " 3 " + std::to_string(i) + " 0 0 1 1\n";
    // A plain root gets label 3, a node with one parent and one child 0, and a leaf 1. In the
    // merging row, root 3 shares its position with node 2 alone and vanishes, so node 4 gets index
    // 1 as parent. In the soma row, node 2 names parent 1 but is stored with -1 and label 3.
    const row rows[] = {
        {"a chain", chain_swc, "", {1, 2, 3}, {3, 0, 1}, {-1, 0, 1}, ""},
        {"a root on one node merges into it",
         "1 3 0 0 0 1 -1\n2 3 5 0 0 1 1\n3 3 5 0 0 1 -1\n4 3 9 0 0 1 3\n",
         "",
         {1, 2, 4},
         {3, 0, 1},
         {-1, 0, 1},
         ""},
        {"a root on two nodes stays",
         "1 3 0 0 0 1 -1\n2 3 5 0 0 1 1\n3 3 5 0 0 1 2\n4 3 5 0 0 1 -1\n5 3 9 0 0 1 4\n",
         "",
         {1, 2, 3, 4, 5},
         {3, 0, 1, 2, 1}, // the root's group (2, 3, 4) sums to -4; 2 and 3 relabel later
         {-1, 0, 1, -1, 3},
         ":4: duplicated hits\n"},
        {"a branch and a soma mark",
         "1 3 0 0 0 1 -1\n2 1000000 1 0 0 1 1\n3 3 2 0 0 1 2\n"
         "4 3 2 1 0 1 2\n5 3 2 2 0 1 2\n",
         "",
         {1, 2, 3, 4, 5},
         {3, 3, 1, 1, 1},
         {-1, -1, 1, 1, 1},
         ""},
        {"eleven children", eleven, "err", {}, {}, {}, "too many connections: 1\n"},
        {"a parent not read before", "1 3 0 0 0 1 5\n", "failed to read file", {}, {}, {}, ""},
        {"a malformed line", "1 3 0 0\n", "failed to read file", {}, {}, {}, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto path = dir.write("t.swc", r.swc).string();
        Helper h;
        testing::internal::CaptureStderr();
        std::string error;
        try {
            h.add_swc(path, 1, true);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, r.error);
        EXPECT_NE(err.find(r.err_text), std::string::npos) << err;
        if (*r.error) {
            // The bare "err" says nothing about the cause, so the path has to appear on stderr.
            if (error == "err") {
                EXPECT_NE(err.find(path + "\n"), std::string::npos);
            }
            continue;
        }
        ASSERT_EQ(h.samples.size(), r.ids.size());
        for (std::size_t i = 0; i < r.ids.size(); ++i) {
            EXPECT_EQ(h.samples[i].id, r.ids[i]) << i;
            EXPECT_EQ(h.samples[i].label, r.labels[i]) << i;
            EXPECT_EQ(h.samples[i].parent, r.parents[i]) << i;
            EXPECT_EQ(h.samples[i].source, 1);
        }
        // Source numbers count from 1, so source 1 is sources[0]; its end is one past its last
        // sample.
        EXPECT_EQ(h.sources.at(0).end, static_cast<std::int64_t>(r.ids.size()));
    }
}

// A pattern channel is cut into overlapping blocks of 3 x 256 = 768 voxels that start every 512,
// clipped at the volume's edge: the second block has 1000 - 512 = 488. On z, the 300 voxels fit in
// one block.
TEST(DetectorSamples, CubesOfAPatternChannel)
{
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "force" : "no force");
        Helper h;
        cube_info e;
        e.is_pattern = true;
        e.sizes = {1000, 1000, 300};
        e.cube_sizes = {256, 256, 256};
        h.sampler->channels.push_back(e);
        h.force[0] = force;
        for (auto [x, y] : {std::pair{100.0, 100.0}, {600.0, 600.0}}) {
            ProbeSample s;
            s.x = x;
            s.y = y;
            s.z = 10;
            s.channel = 1;
            h.samples.push_back(s);
        }
        testing::internal::CaptureStderr();
        h.add_cubes(1);
        const std::string err = testing::internal::GetCapturedStderr();
        // The sample at 100 lies in the first block only, while the one at 600 lies in the overlap
        // from 512 to 768 on both axes and counts in all four: 1 + 4 = 5.
        EXPECT_EQ(err, "hits 5\n");
        std::map<std::array<std::uint32_t, 3>, std::pair<std::array<std::uint32_t, 3>, std::size_t>>
            got;
        // Keyed by offset, so the comparison does not depend on the order in which the cubes were
        // added.
        for (const auto& c : h.cubes)
            got[c.offset] = {c.size, c.members.size()};
        using u3 = std::array<std::uint32_t, 3>;
        std::map<u3, std::pair<u3, std::size_t>> want{{{0, 0, 0}, {{768, 768, 300}, 2}},
                                                      {{0, 512, 0}, {{768, 488, 300}, 1}},
                                                      {{512, 0, 0}, {{488, 768, 300}, 1}},
                                                      {{512, 512, 0}, {{488, 488, 300}, 1}}};
        EXPECT_EQ(got, want);
        // Without force only cubes with members; here every cube has one.
        h.samples.resize(1);
        // Emptied so that the size below counts the second call alone. The remaining sample at 100
        // lies in one block, which leaves 1 cube without force and all 4 with it.
        h.cubes.clear();
        testing::internal::CaptureStderr();
        h.add_cubes(1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.cubes.size(), force ? 4u : 1u);
    }
}

} // namespace
} // namespace vorn::trace

namespace vorn::trace {
namespace {

TEST(DetectorSamples, CyclesWithoutPatchesEnd)
{
    // One cube with too few samples (force off) and one too large to load: both are rejected
    // in every cycle, and the tenth empty cycle in a row fails instead of spinning forever.
    Helper h;
    cube_info e;
    e.sizes = {300, 300, 60};
    h.sampler->channels.push_back(e);
    cube_info huge;
    huge.sizes = {2000, 2000, 400};
    h.sampler->channels.push_back(huge);
    h.force[0] = false;
    h.force[1] = true;
    for (std::int32_t ch : {1, 2})
        for (int i = 0; i < 1000; ++i) {
            ProbeSample s;
            // x runs from 10 to 209, five samples to a position, so all of them lie inside both
            // volumes.
            s.x = 10 + i % 200;
            s.y = 20;
            s.z = 5;
            s.channel = ch;
            h.samples.push_back(s);
        }
    // The cubes are put in by hand, so add_cubes and its own filtering play no part. The leading 1
    // and 2 are channel numbers counted from 1, matching the samples above.
    h.cubes.push_back({1, {0, 0, 0}, e.sizes, false, 0, {}});
    h.cubes.push_back({2, {0, 0, 0}, huge.sizes, false, 0, {}});
    testing::internal::CaptureStderr();
    try {
        h.next_batch();
        // Reached only if next_batch returns a batch instead of throwing.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& ex) {
        EXPECT_STREQ(ex.what(), "no patches");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // One '<' and one '>' per cycle, so ten of each show that the run stopped after exactly ten
    // cycles.
    EXPECT_EQ(std::count(err.begin(), err.end(), '<'), 10);
    EXPECT_EQ(std::count(err.begin(), err.end(), '>'), 10);
    // The sum is 99999: being rejected raises a cube's coverage steeply, although it was never
    // used for a patch.
    EXPECT_EQ(h.cubes[0].coverage, 10u * 9999 + 9);
}

} // namespace
} // namespace vorn::trace
