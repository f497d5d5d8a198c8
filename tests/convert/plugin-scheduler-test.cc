// The scheduler of a plug-in conversion, driven directly: near neighbours before far ones,
// cubes gathered from block origins along z, admission on the one pool, strict pending
// answers, and every cube of a volume made with each block loaded once.
#include "conversion-fixture.hh"
#include "convert/plugin-scheduler.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn::convert;
using namespace vorn::convert::test;
using vorn::test::make_mem_file;

// A 50 × 40 × 12 volume of 16-bit blocks of 32 × 16 × 4 in cubes of 24 × 24 × 8 (a grid of
// 3 × 2 × 2), with a state file to log into; pool is run by the test.
struct plugin_run {
    vorn::test::temp_dir dir;
    boost::asio::io_context io, pool_ctx;
    block_geometry g{{50, 40, 12}, {24, 24, 8}, {32, 16, 4}, 2};
    gradient_source source{g.sizes, g.block, 2};
    recording_link link;
    std::unique_ptr<state_file> file;
    std::unique_ptr<plugin_scheduler> s;

    explicit plugin_run(unsigned jobs)
    {
        write_state_file(dir.path(), "plugin p.so\n");
        file = std::make_unique<state_file>(dir.path());
        std::fseek(file->get(), 0, SEEK_END);
        s = std::make_unique<plugin_scheduler>(io, pool_ctx.get_executor(), jobs);
        s->geometry = g;
        s->source = &source;
        s->cache = std::make_shared<cache_helper>(std::uint64_t{1} << 30);
        s->log = file.get();
        s->link = &link;
        s->repo = "p";
    }
    ~plugin_run()
    {
        s.reset();
        pool_ctx.stop();
    }
    std::string log() { return vorn::test::read_file(dir / "state").substr(12); }
    void settle()
    {
        for (int round = 0; round < 10000; ++round) {
            std::size_t n = pool_ctx.poll() + io.poll();
            pool_ctx.restart();
            io.restart();
            if (n == 0)
                return;
        }
        FAIL() << "never settled";
    }
};

TEST(PluginScheduler, NearAndFarNeighbours)
{
    plugin_run r(4);
    r.s->geometry.sizes = {72, 72, 24}; // 3 × 3 × 3 cubes
    r.s->add_neighbours(cube(24, 24, 8));
    EXPECT_EQ(r.s->near.size(), 7u);
    EXPECT_EQ(r.s->far.size(), 19u);
    EXPECT_EQ(r.s->near.front(), cube(48, 24, 8));
    EXPECT_EQ(r.s->near.back(), cube(48, 48, 16));
    EXPECT_EQ(r.s->far.front(), cube(0, 24, 8));
    EXPECT_EQ(r.s->far.back(), cube(0, 0, 0));
}

TEST(PluginScheduler, BlockOriginsAndAdmission)
{
    // The cube at z 8 needs the blocks at z 8 only (the volume ends at 12); the one at z 0
    // those at 0 and 4. Needed loads fill the pool, neighbours only its lower half, near first.
    plugin_run r(4);
    auto& s = *r.s;
    s.add_needed(cube(0, 0, 8), false);
    s.add_needed(cube(24, 0, 0), false);
    s.table.emplace(cube(48, 0, 0), std::make_unique<job_st>());
    s.far.push_back(cube(48, 0, 0));
    s.schedule();
    EXPECT_EQ(s.table.at(cube(0, 0, 8))->todo, (std::set<std::uint32_t>{8}));
    EXPECT_EQ(s.table.at(cube(24, 0, 0))->todo, (std::set<std::uint32_t>{0, 4}));
    // Three block origins are free (8, 0, 4): three loads, then the far one waits.
    EXPECT_EQ(s.busy, 3u);
    EXPECT_EQ(s.table.at(cube(48, 0, 0))->st, job_state::init);
    EXPECT_EQ(r.log(), "cube-needed " + job_name(cube(0, 0, 8)) + "\ncube-needed " +
                           job_name(cube(24, 0, 0)) + "\n");
    ASSERT_EQ(r.link.requests.size(), 1u);
    EXPECT_EQ(r.link.requests[0].target, "/api/pending/p/0");
    // With one task running the far neighbour may start, but every block origin is busy.
    s.busy = 1;
    s.schedule();
    EXPECT_EQ(s.busy, 1u);
    // Once an origin is free it starts, and then the lower half is full.
    s.needed.clear();
    s.blocks.clear();
    s.schedule();
    EXPECT_EQ(s.busy, 2u);
    EXPECT_EQ(s.table.at(cube(48, 0, 0))->todo, (std::set<std::uint32_t>{0, 4}));
}

TEST(PluginScheduler, PendingNamesMustParse)
{
    plugin_run r(2);
    std::string failure;
    try {
        r.s->handle_pending(
            200, make_mem_file("1:" + job_name(cube(24, 0, 0)) + "\n2:ch00webm/z8/y0.x0.webm\n"));
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "line err");
    EXPECT_EQ(r.s->pending_seq, 1u);
    testing::internal::CaptureStderr();
    r.s->handle_pending(200, make_mem_file("3:" + job_name(cube(25, 0, 0)) + "\n"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "25 0 0\n");
    EXPECT_EQ(r.s->pending_seq, 1u);
}

TEST(PluginScheduler, EveryCubeWithEachBlockLoadedOnce)
{
    plugin_run r(2);
    r.s->schedule();
    ASSERT_EQ(r.link.requests.size(), 1u);
    r.link.requests[0].done(200, make_mem_file("1:" + job_name(cube(24, 24, 8)) + "\n"));
    r.settle();
    // The wanted cube and its 11 neighbours, the wanted one first.
    ASSERT_EQ(r.link.requests.size(), 13u);
    EXPECT_EQ(r.link.requests[1].target, "/api/data/p/" + job_name(cube(24, 24, 8)));
    for (std::size_t i = 1; i < 13; ++i) {
        EXPECT_EQ(r.link.requests[i].method, "PUT");
        r.link.requests[i].done(200, make_mem_file("ok"));
    }
    EXPECT_EQ(r.source.loads.size(), 18u);
    for (const auto& [origin, n] : r.source.loads)
        EXPECT_EQ(n, 1) << origin[0] << "/" << origin[1] << "/" << origin[2];
    std::string log = r.log();
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "cube-needed " + job_name(cube(24, 24, 8)) + "\n");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 13);
    EXPECT_EQ(r.s->busy, 0u);
}

} // namespace
