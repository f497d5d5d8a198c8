// The job table and scheduler of a TIFF conversion, driven directly: the neighbours a cube
// brings, the server's pending lists, what may start when, the order of the periodic steps,
// the trimming of open slices, and a whole cube from pending answer to "cube-ready".
#include "conversion-fixture.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/seed.hh"
#include "vorn/cube-loader.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace vorn::convert;
using namespace vorn::convert::test;
using vorn::test::make_mem_file;

std::vector<job_id> queue_of(const std::deque<job_id>& q)
{
    return {q.begin(), q.end()};
}

// 40 × 32 × 20 voxels of 16 bits in cubes of 16 × 16 × 8: a grid of 3 × 2 × 3 cubes.
struct prepared {
    vorn::test::temp_dir dir;
    std::vector<vorn::test::tiff_page> pages;
    fs::path work;

    explicit prepared(std::uint16_t bits = 16)
    {
        auto rng = vorn::test::seeded_rng();
        pages = random_stack(40, 32, 20, bits, rng);
        for (auto& p : pages)
            p.rows_per_strip = 8;
        vorn::test::write_tiff((dir / "s.tif").string(), pages);
        work = prepare_work(dir, {(dir / "s.tif").string()}, {16, 16, 8});
    }
    std::string log() const
    {
        std::string s = vorn::test::read_file(work / "state");
        return s.substr(s.rfind("file 19:") + s.substr(s.rfind("file 19:")).find('\n') + 1);
    }
};

TEST(JobTable, NeighboursInsideTheVolumeNewestFirst)
{
    // 3 × 3 × 3 cubes of 10 voxels: the corner at the origin has the seven near ones, the far
    // corner the seven on the other side, the centre all 26; a neighbour already in the table
    // is not made again.
    manual_conversion c({}, 1);
    auto& h = *c.h;
    h.state.sizes = {30, 30, 30};
    h.state.cube_size = {10, 10, 10};
    h.add_neighbours(cube(0, 0, 0));
    EXPECT_EQ(queue_of(h.neighbours),
              (std::vector<job_id>{cube(10, 0, 0), cube(0, 10, 0), cube(10, 10, 0), cube(0, 0, 10),
                                   cube(10, 0, 10), cube(0, 10, 10), cube(10, 10, 10)}));
    for (const auto& id : h.neighbours)
        EXPECT_TRUE(h.table.at(id)->speculative);

    h.neighbours.clear();
    h.add_neighbours(cube(20, 20, 20));
    // (10, 10, 10) was made by the first call.
    EXPECT_EQ(h.neighbours.size(), 6u);
    EXPECT_EQ(std::count(h.neighbours.begin(), h.neighbours.end(), cube(10, 10, 10)), 0);
    EXPECT_EQ(h.neighbours.front(), cube(10, 20, 20)); // (-1, 0, 0), the last of the table

    h.table.clear();
    h.neighbours.clear();
    h.add_neighbours(cube(10, 10, 10));
    EXPECT_EQ(h.neighbours.size(), 26u);
    EXPECT_EQ(h.neighbours.back(), cube(0, 0, 0)); // the first of the table
}

TEST(Scheduler, PendingAnswers)
{
    const std::string a = job_name(cube(16, 16, 8)), b = job_name(cube(0, 0, 0));
    const std::string nb = job_name(cube(32, 16, 8)); // a neighbour of a
    struct row {
        const char* what;
        std::string first, second; // two answers in a row
        std::string log;           // the lines they append
        std::uint64_t seq;
        std::size_t needed;       // entries of the needed queue
        std::string err, failure; // standard error, the run's end
    } rows[] = {
        {"twice in one answer", "1:" + a + "\n2:" + a + "\n", "", "cube-needed " + a + "\n", 2, 1},
        {"asked again", "1:" + a + "\n", "2:" + a + "\n", "cube-needed " + a + "\n", 2, 1},
        {"a neighbour asked for", "1:" + a + "\n", "5:" + nb + "\n",
         "cube-needed " + a + "\ncube-needed " + nb + "\n", 5, 2},
        {"two cubes", "3:" + b + "\n4:" + a, "", "cube-needed " + b + "\ncube-needed " + a + "\n",
         4, 2},
        {"an overview name", "17:ch00-mip.webm\n", "", "", 17, 0},
        {"a name that is none", "6:ch00webm/z0000008/y00000016.x00000016.webm\n", "", "", 0, 0},
        {"off the grid",
         "7:ch00webm/z00000008/y00000016.x00000017.webm\n8:" + job_name(cube(48, 0, 0)) + "\n", "",
         "", 0, 0, "17 16 8\n48 0 0\n"},
        {"an empty body", "", "", "", 0, 0},
        {"no colon", "1:" + a + "\n12\n", "", "cube-needed " + a + "\n", 1, 1, "", "line err2"},
        {"no number", ":" + a + "\n", "", "", 0, 0, "", "line err2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        prepared p;
        manual_conversion c(p.work, 4);
        auto& h = *c.h;
        std::string failure;
        testing::internal::CaptureStderr();
        try {
            h.handle_pending(200, make_mem_file(r.first));
            if (!r.second.empty())
                h.handle_pending(200, make_mem_file(r.second));
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_EQ(failure, r.failure);
        EXPECT_EQ(p.log(), r.log);
        EXPECT_EQ(h.pending_seq, r.seq);
        EXPECT_EQ(h.needed.size(), r.needed);
        // Every answer ends in the scheduler, which polled once.
        if (r.failure.empty()) {
            EXPECT_EQ(c.link.requests.size(), 1u);
        }
    }
}

TEST(Scheduler, PendingFailureAndReadyJobs)
{
    prepared p;
    manual_conversion c(p.work, 4);
    auto& h = *c.h;
    // A status other than 200 ends the run with the status and the body.
    try {
        h.handle_pending(401, make_mem_file("login refused"));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pending: 401 login refused");
    }
    // A speculative neighbour that is ready already is logged when asked for but not made again.
    h.add_neighbours(cube(0, 0, 0));
    h.table.at(cube(16, 0, 0))->st = job_state::ready;
    h.handle_pending(200, make_mem_file("9:" + job_name(cube(16, 0, 0)) + "\n"));
    EXPECT_EQ(p.log(), "cube-needed " + job_name(cube(16, 0, 0)) + "\n");
    EXPECT_TRUE(h.needed.empty());
    EXPECT_FALSE(h.table.at(cube(16, 0, 0))->speculative);
}

TEST(Scheduler, FirstPollThenOverviewThenTick)
{
    prepared p;
    manual_conversion c(p.work, 4);
    auto& h = *c.h;
    h.sweep_limit = 0;
    int overviews = 0;
    h.upload_downsample = [&] { ++overviews; };
    h.schedule();
    ASSERT_EQ(c.link.requests.size(), 1u);
    EXPECT_EQ(c.link.requests[0].method, "GET");
    EXPECT_EQ(c.link.requests[0].target, "/api/pending/repo/0");
    EXPECT_EQ(overviews, 0);
    h.schedule();
    EXPECT_EQ(overviews, 1);
    EXPECT_FALSE(h.tick_armed);
    h.schedule();
    EXPECT_TRUE(h.tick_armed);
    EXPECT_EQ(c.link.requests.size(), 1u);
    EXPECT_EQ(overviews, 1);
    // The next poll asks for what came after the last line read.
    h.handle_pending(200, make_mem_file("41:ch00-avg.webm\n"));
    h.last_poll.reset();
    h.schedule();
    ASSERT_EQ(c.link.requests.size(), 2u);
    EXPECT_EQ(c.link.requests[1].target, "/api/pending/repo/41");
}

TEST(Scheduler, Admission)
{
    // Needed jobs start while the main pool has room; neighbours only while less than half of
    // it is busy; never more than three slice loads at once.
    struct row {
        unsigned jobs, busy_pool, busy_io;
        bool needed; // the job is needed, else a neighbour
        bool starts;
    } rows[] = {
        {1, 0, 0, false, true},  {1, 1, 0, false, false}, {4, 1, 0, false, true},
        {4, 2, 0, false, false}, {1, 0, 0, true, true},   {1, 1, 0, true, false},
        {4, 3, 0, true, true},   {4, 4, 0, true, false},  {4, 0, 3, true, false},
        {4, 0, 2, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.jobs << " jobs, " << r.busy_pool << " busy, " << r.busy_io << " loads, "
                     << (r.needed ? "needed" : "neighbour"));
        prepared p;
        manual_conversion c(p.work, r.jobs);
        auto& h = *c.h;
        h.sweep_limit = 0;
        h.busy_pool = r.busy_pool;
        h.busy_io = r.busy_io;
        const job_id id = cube(16, 16, 8);
        h.table.emplace(id, std::make_unique<job_st>());
        (r.needed ? h.needed : h.neighbours).push_back(id);
        h.schedule();
        // A job that starts takes slices until three loads run.
        EXPECT_EQ(h.busy_io, r.starts ? 3u : r.busy_io);
        EXPECT_EQ(h.table.at(id)->st, r.starts ? job_state::loading : job_state::init);
    }
}

TEST(Scheduler, StopLevels)
{
    prepared p;
    manual_conversion c(p.work, 4);
    auto& h = *c.h;
    std::atomic<int> level{1};
    h.stop_level = &level;
    for (const auto& id : {cube(0, 0, 0), cube(16, 0, 0)})
        h.table.emplace(id, std::make_unique<job_st>());
    h.needed.push_back(cube(0, 0, 0));
    h.neighbours.push_back(cube(16, 0, 0));
    // Level 1: the needed job starts; no poll, no sweep, no neighbour.
    h.schedule();
    EXPECT_EQ(h.busy_io, 3u);
    EXPECT_EQ(h.busy_sweeps, 0u);
    EXPECT_TRUE(c.link.requests.empty());
    EXPECT_EQ(h.table.at(cube(16, 0, 0))->st, job_state::init);
    // Level 2: nothing at all.
    level = 2;
    h.busy_io = 0;
    h.schedule();
    EXPECT_EQ(h.busy_io, 0u);
    EXPECT_TRUE(c.link.requests.empty());
}

TEST(Scheduler, SlicesAJobWaitsForAreSweptNext)
{
    prepared p;
    manual_conversion c(p.work, 4);
    auto& h = *c.h;
    h.slice_queue = {1, 2, 3};
    h.slice_need = {{5, 101}, {6, 1}};
    job_st j;
    for (std::uint32_t z : {5u, 6u}) {
        conversion_helper::pick pk{cube(0, 0, 0), z, h.open_slice(z, false), &j};
        h.start_load(pk);
    }
    EXPECT_EQ(std::vector<std::uint32_t>(h.slice_queue.begin(), h.slice_queue.end()),
              (std::vector<std::uint32_t>{5, 1, 2, 3}));
    EXPECT_EQ(h.busy_io, 2u);
}

TEST(Scheduler, OpenSlicesAreTrimmedToTheRecentOnes)
{
    // 961 open slices, used in a random order; opening one more closes the 241 least recently
    // used idle ones. Busy ones stay whatever their age.
    manual_conversion c({}, 1);
    auto& h = *c.h;
    auto rng = vorn::test::seeded_rng();
    std::vector<std::uint32_t> order(961);
    for (std::uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    const auto t0 = conversion_helper::clock::now();
    for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
        auto* f = h.open_slice(order[rank], false);
        f->busy = false;
        f->last_use = t0 + std::chrono::seconds(rank);
    }
    // The two oldest are held by a load and a sweep.
    h.open_slices.at(order[0])->busy = true;
    h.open_slices.at(order[1])->busy_sweep = true;
    EXPECT_EQ(h.open_slices.size(), 961u);
    auto* f = h.open_slice(5000, true);
    EXPECT_TRUE(f->busy_sweep);
    EXPECT_EQ(h.open_slices.size(), 721u);
    EXPECT_TRUE(h.open_slices.count(order[0]) && h.open_slices.count(order[1]));
    for (std::uint32_t rank = 2; rank < 243; ++rank)
        EXPECT_FALSE(h.open_slices.count(order[rank])) << rank;
    for (std::uint32_t rank = 243; rank < order.size(); ++rank)
        EXPECT_TRUE(h.open_slices.count(order[rank])) << rank;
    // 960 or fewer: nothing is closed.
    h.open_slice(5001, false);
    EXPECT_EQ(h.open_slices.size(), 722u);
}

TEST(Scheduler, NeededCubeFromPollToUpload)
{
    // The server asks for one cube: its slices are loaded, it is compressed and uploaded, the
    // answer 200 logs "cube-ready"; the stored WebM holds the input's voxels. Then the run
    // stops gracefully: nothing more is polled and the neighbours are left.
    prepared p;
    manual_conversion c(p.work, 2);
    auto& h = *c.h;
    std::atomic<int> level{0};
    h.stop_level = &level;
    h.sweep_limit = 0;
    h.schedule();
    ASSERT_EQ(c.link.requests.size(), 1u);
    const job_id id = cube(32, 16, 8); // at the volume's edge: 8 × 16 × 8 voxels inside
    c.link.requests[0].done(200, make_mem_file("3:" + job_name(id) + "\n"));
    level = 1;
    c.settle();
    ASSERT_EQ(c.link.requests.size(), 2u);
    auto& put = c.link.requests[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/api/data/repo/" + job_name(id));
    EXPECT_EQ(h.table.at(id)->st, job_state::ready);
    EXPECT_EQ(h.busy_pool, 0u);
    EXPECT_EQ(h.busy_io, 0u);
    EXPECT_EQ(p.log(), "cube-needed " + job_name(id) + "\n");
    put.done(200, make_mem_file("ok"));
    EXPECT_EQ(p.log(), "cube-needed " + job_name(id) + "\ncube-ready " + job_name(id) + "\n");

    // ffprobe reads a VP9 stream of the cube's size and depth.
    vorn::test::temp_dir out;
    std::string bytes = vorn::test::read_all(put.body);
    auto path = out.write("cube.webm", bytes);
    std::string info = vorn::test::tool_output(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                    "-count_frames", "-of", "default=nw=1", path.string()});
    for (const char* want : {"codec_name=vp9\n", "width=16\n", "height=16\n", "nb_read_frames=8\n"})
        EXPECT_NE(info.find(want), std::string::npos) << want << info;
    auto sb = vorn::make_streambuf(vorn::mem_file(put.body));
    auto loader = vorn::make_cube_loader("cube.webm", *sb);
    ASSERT_TRUE(loader);
    ASSERT_EQ(loader->sizes(), (std::array<std::uint32_t, 3>{16, 16, 8}));
    std::vector<std::uint16_t> got(16 * 16 * 8);
    loader->load(reinterpret_cast<char*>(got.data()), 32, 512);
    double sum = 0, worst = 0;
    std::size_t outside = 0;
    for (std::uint32_t z = 0; z < 8; ++z)
        for (std::uint32_t y = 0; y < 16; ++y)
            for (std::uint32_t x = 0; x < 16; ++x) {
                double v = got[x + 16 * (y + 16 * z)];
                if (x >= 8) {
                    outside += v / 65535 > 0.15;
                    continue;
                }
                double want = p.pages[8 + z].at(32 + x, 16 + y);
                double e = std::abs(v - want) / 65535;
                sum += e;
                worst = std::max(worst, e);
            }
    EXPECT_LT(sum / (8 * 16 * 8), 0.02);
    EXPECT_LT(worst, 0.15);
    // Zeros outside the volume come back within the same loss.
    EXPECT_EQ(outside, 0u);
}

TEST(Scheduler, FailedUploadEndsTheRunWithTheBody)
{
    prepared p;
    manual_conversion c(p.work, 2);
    auto& h = *c.h;
    std::atomic<int> level{1};
    h.stop_level = &level;
    h.add_needed(cube(0, 0, 0), false);
    h.schedule();
    c.settle();
    ASSERT_EQ(c.link.requests.size(), 1u);
    try {
        c.link.requests[0].done(500, make_mem_file("disk full"));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(p.log(), "cube-needed " + job_name(cube(0, 0, 0)) + "\n");
}

TEST(Scheduler, ResumedLogRebuildsTheTable)
{
    prepared p;
    const job_id a = cube(16, 16, 8), b = cube(32, 0, 0);
    {
        std::FILE* f = std::fopen((p.work / "state").c_str(), "ab");
        std::string lines = "cube-ready " + job_name(b) + "\ncube-needed " + job_name(a) +
                            "\ncube-needed " + job_name(b) + "\n";
        std::fwrite(lines.data(), 1, lines.size(), f);
        std::fclose(f);
    }
    manual_conversion c(p.work, 2);
    auto& h = *c.h;
    EXPECT_EQ(queue_of(h.needed), (std::vector<job_id>{a}));
    EXPECT_EQ(h.table.at(b)->st, job_state::ready);
    EXPECT_FALSE(h.table.at(b)->speculative);
    EXPECT_EQ(h.table.size(), 18u); // the whole grid: a's 17 neighbours and a
}

} // namespace
