// ctest-labels: tsan
// A conversion on its own pools: sweeps write tiled copies on the main pool while a wanted cube
// is loaded on the I/O pool, compressed and uploaded; after a graceful stop the I/O context
// runs out of work by itself once the last needed upload is answered. A plug-in conversion
// loads blocks from several threads at once.
#include "conversion-fixture.hh"
#include "convert/plugin-scheduler.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>

namespace {

using namespace vorn::convert;
using namespace vorn::convert::test;
using vorn::test::make_mem_file;

// Answers on the I/O context, as the HTTPS client does: the first poll lists one cube and asks
// for a graceful stop, every upload is accepted.
class answering_link : public upload_link {
public:
    answering_link(boost::asio::io_context& io, std::atomic<int>& level, std::string wanted)
        : _io(io), _level(level), _wanted(std::move(wanted))
    {
    }
    void get(const std::string& target, answer done) override
    {
        targets.push_back(target);
        _level = 1;
        boost::asio::post(_io, [done, body = _wanted] { done(200, make_mem_file(body)); });
    }
    void put(const std::string& target, vorn::mem_file body, answer done) override
    {
        targets.push_back(target);
        bytes += body.size();
        boost::asio::post(_io, [done] { done(200, make_mem_file("ok")); });
    }
    std::vector<std::string> targets;
    std::uint64_t bytes = 0;

private:
    boost::asio::io_context& _io;
    std::atomic<int>& _level;
    std::string _wanted;
};

TEST(ConversionThreads, GracefulStopEndsAfterTheNeededUpload)
{
    vorn::test::temp_dir dir;
    auto rng = vorn::test::seeded_rng();
    auto pages = random_stack(40, 32, 12, 16, rng);
    for (auto& p : pages)
        p.rows_per_strip = 8;
    const std::string a = (dir / "a.tif").string();
    vorn::test::write_tiff(a, pages);
    auto work = prepare_work(dir, {a}, {16, 16, 4});
    fs::create_directory(dir / "tiles");

    conversion_helper h(dir / "tiles", 3);
    std::ostringstream log;
    h.load_state(work, log);
    h.cache = std::make_shared<cache_helper>(1u << 20);
    h.server.repo = "r";
    std::atomic<int> level{0};
    h.stop_level = &level;
    const job_id id{16, 16, 4, 0, job_kind::cube};
    answering_link link(h.io, level, "1:" + job_name(id) + "\n");
    h.link = &link;

    testing::internal::CaptureStderr();
    boost::asio::post(h.io, [&] { h.schedule(); });
    h.io.run_for(std::chrono::minutes(2));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.io.stopped()) << "the run did not end by itself";
    h.join_pools();
    ASSERT_EQ(link.targets.size(), 2u);
    EXPECT_EQ(link.targets[0], "/api/pending/r/0");
    EXPECT_EQ(link.targets[1], "/api/data/r/" + job_name(id));
    EXPECT_GT(link.bytes, 0u);
    std::string state = vorn::test::read_file(work / "state");
    EXPECT_NE(state.find("cube-needed " + job_name(id) + "\ncube-ready " + job_name(id) + "\n"),
              std::string::npos);
    // The sweeps begun before the stop finished; their slices read from their copies now.
    EXPECT_EQ(h.busy_sweeps, 0u);
    std::size_t copies = 0;
    for (const auto& s : h.state.slices)
        copies += !s.tiled.empty() && fs::exists(s.tiled);
    EXPECT_EQ(copies, 12 - h.slice_need.size());
    EXPECT_GT(copies, 0u);
    EXPECT_TRUE(fs::exists(a));
}

TEST(ConversionThreads, PluginBlocksFromSeveralThreads)
{
    // Every cube of the volume is asked for at once; loads and compressions share three
    // threads, and each block is still loaded once.
    vorn::test::temp_dir dir;
    write_state_file(dir.path(), "plugin p.so\n");
    state_file file(dir.path());
    std::fseek(file.get(), 0, SEEK_END);
    boost::asio::io_context io;
    boost::asio::thread_pool pool(3);
    block_geometry g{{50, 40, 12}, {24, 24, 8}, {32, 16, 4}, 1};
    gradient_source source(g.sizes, g.block, 1);
    plugin_scheduler s(io, pool.get_executor(), 3);
    s.geometry = g;
    s.source = &source;
    s.cache = std::make_shared<cache_helper>(1u << 20);
    s.log = &file;
    s.repo = "p";
    std::atomic<int> level{0};
    s.stop_level = &level;
    std::string all;
    for (std::uint32_t z = 0; z < 12; z += 8)
        for (std::uint32_t y = 0; y < 40; y += 24)
            for (std::uint32_t x = 0; x < 50; x += 24)
                all += "1:" + job_name(cube(x, y, z)) + "\n";
    answering_link link(io, level, all);
    s.link = &link;
    boost::asio::post(io, [&] { s.schedule(); });
    io.run_for(std::chrono::minutes(2));
    pool.join();
    ASSERT_TRUE(io.stopped()) << "the run did not end by itself";
    EXPECT_EQ(link.targets.size(), 13u);
    EXPECT_EQ(source.loads.size(), 18u);
    for (const auto& [origin, n] : source.loads)
        EXPECT_EQ(n, 1) << origin[0] << "/" << origin[1] << "/" << origin[2];
    EXPECT_EQ(s.busy, 0u);
}

} // namespace
