// ctest-labels: tsan
// A conversion on its own pools: sweeps write tiled copies on the main pool while a wanted cube
// is loaded on the I/O pool, compressed and uploaded; after a graceful stop the I/O context
// runs out of work by itself once the last needed upload is answered.
#include "conversion-fixture.hh"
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
    answering_link(conversion_helper& h, std::atomic<int>& level, std::string wanted)
        : _h(h), _level(level), _wanted(std::move(wanted))
    {
    }
    void get(const std::string& target, answer done) override
    {
        targets.push_back(target);
        _level = 1;
        boost::asio::post(_h.io, [done, body = _wanted] { done(200, make_mem_file(body)); });
    }
    void put(const std::string& target, vorn::mem_file body, answer done) override
    {
        targets.push_back(target);
        bytes += body.size();
        boost::asio::post(_h.io, [done] { done(200, make_mem_file("ok")); });
    }
    std::vector<std::string> targets;
    std::uint64_t bytes = 0;

private:
    conversion_helper& _h;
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
    answering_link link(h, level, "1:" + job_name(id) + "\n");
    h.link = &link;

    testing::internal::CaptureStderr();
    boost::asio::post(h.io, [&] { h.schedule(); });
    h.io.run_for(std::chrono::minutes(2));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h.io.stopped()) << "the run did not end by itself";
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

} // namespace
