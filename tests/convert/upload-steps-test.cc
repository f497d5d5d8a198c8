// The catalog and overview uploads of a TIFF conversion, driven by hand: which requests go out,
// which answers become log lines, and which answers end the run.
#include "conversion-fixture.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <map>

namespace {

using namespace vorn::convert;
using namespace vorn::convert::test;
using vorn::test::make_mem_file;
using vorn::test::read_file;

struct prepared {
    vorn::test::temp_dir dir;
    fs::path work;
    std::string header;

    prepared()
    {
        auto rng = vorn::test::seeded_rng();
        vorn::test::write_tiff((dir / "s.tif").string(), random_stack(24, 16, 4, 16, rng));
        // The whole overview at once, so that both volumes have something to send.
        work = prepare_work(dir, {(dir / "s.tif").string()}, {8, 8, 2}, 1);
        header = read_file(work / "state");
    }
    std::string log() const { return read_file(work / "state").substr(header.size()); }
};

TEST(UploadSteps, CatalogAnswerBecomesTheToken)
{
    // Only one short printable line enters the log: anything else could add lines of its own.
    struct row {
        unsigned status;
        std::string body;
        std::string error; // empty: accepted
    } rows[] = {
        {200, "0123456789abcdef0123456789abcdef", ""},
        {200, "Catalog replaced: repo", ""},
        {200, std::string(256, 't'), ""},
        {200, std::string(257, 't'), "catalog: the answer is no token (257 bytes)"},
        {200, "", "catalog: the answer is no token (0 bytes)"},
        {200, "abc\ncube-ready ch00webm/z00000000/y00000000.x00000000.webm",
         "catalog: the answer is no token (58 bytes)"},
        {200, "abc\r", "catalog: the answer is no token (4 bytes)"},
        {500, "err: Project not created: repo", "err: Project not created: repo"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        prepared p;
        manual_conversion c(p.work, 2);
        auto& h = *c.h;
        h.server.password = "secret";
        h.upload_catalog();
        c.settle();
        ASSERT_EQ(c.link.requests.size(), 1u);
        const auto& put = c.link.requests[0];
        EXPECT_EQ(put.method, "PUT");
        // The repository id names the project; the password goes nowhere near a target.
        EXPECT_EQ(put.target, "/api/catalog/repo/repo");
        EXPECT_NE(vorn::test::read_all(put.body).find("[CH00_AVG]"), std::string::npos);
        testing::internal::CaptureStderr();
        std::string error;
        try {
            put.done(r.status, make_mem_file(r.body));
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, r.error);
        if (r.error.empty()) {
            EXPECT_EQ(p.log(), "token " + r.body + "\n");
            EXPECT_EQ(h.state.log.token, r.body);
            EXPECT_EQ(err, "   DONE\n");
            // The scheduler runs next: its first step is the poll.
            ASSERT_EQ(c.link.requests.size(), 2u);
            EXPECT_EQ(c.link.requests[1].target, "/api/pending/repo/0");
        } else {
            EXPECT_EQ(p.log(), "");
            EXPECT_EQ(c.link.requests.size(), 1u);
        }
    }
}

TEST(UploadSteps, OverviewsGoUpOnlyWhenTheyProgressed)
{
    prepared p;
    manual_conversion c(p.work, 2);
    auto& h = *c.h;
    h.sweep_limit = 0;
    // Every upload runs the scheduler, which polls first.
    auto puts = [&] {
        std::map<std::string, recorded_request*> out;
        for (auto& r : c.link.requests)
            if (r.method == "PUT")
                out[r.target] = &r;
        return out;
    };
    testing::internal::CaptureStderr();
    h.upload_overviews();
    EXPECT_EQ(h.busy_pool, 2u);
    c.settle();
    EXPECT_EQ(h.busy_pool, 0u);
    auto sent = puts();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent.count("/api/data/repo/ch00-mip.webm"));
    ASSERT_TRUE(sent.count("/api/data/repo/ch00-avg.webm"));
    const std::uint64_t n = h.ds->version.load();
    ASSERT_GT(n, 0u);
    sent["/api/data/repo/ch00-mip.webm"]->done(200, make_mem_file("ok"));
    sent["/api/data/repo/ch00-avg.webm"]->done(200, make_mem_file("ok"));
    EXPECT_EQ(p.log(), "downsample-ready " + std::to_string(n) + ":mip\ndownsample-ready " +
                           std::to_string(n) + ":avg\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "upload downsample ...   DONE\n   DONE\n");

    // Nothing new since the accepted volumes: no request, and the two tasks are off the pool.
    c.link.requests.clear();
    testing::internal::CaptureStderr();
    h.upload_overviews();
    c.settle();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.busy_pool, 0u);
    EXPECT_TRUE(puts().empty());

    // A refused upload ends the run with the answer's body and logs nothing.
    h.state.log.mip_count = 0;
    testing::internal::CaptureStderr();
    h.upload_overviews();
    c.settle();
    testing::internal::GetCapturedStderr();
    sent = puts();
    ASSERT_EQ(sent.size(), 1u);
    const std::string before = p.log();
    EXPECT_THROW(
        {
            try {
                sent.begin()->second->done(500, make_mem_file("err: failed to write data"));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "err: failed to write data");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(p.log(), before);
}

} // namespace
