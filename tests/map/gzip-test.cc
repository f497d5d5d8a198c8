#include "map/gzip-ostream.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/temp-dir.hh"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace {

// Compressed output that spans many buffers is read back by the system's gzip, whole.
TEST(GzipOutbuf, GzipReadsItBack)
{
    vorn::test::temp_dir dir;
    std::string text;
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; i++)
        text += std::to_string(i) + " 3 " + std::to_string(rng() % 100000) + ".5000 0 0 1 -1\n";
    {
        std::ofstream file(dir / "t.swc.gz", std::ios::binary);
        vorn::map::gzip_outbuf gz(*file.rdbuf());
        std::ostream out(&gz);
        out << text;
        out.flush();
        ASSERT_TRUE(out);
        ASSERT_TRUE(gz.finish());
        ASSERT_TRUE(gz.finish()); // a second finish does nothing
    }
    auto t = vorn::test::run_tool("gzip", {"-t", "t.swc.gz"}, {.dir = dir.path()});
    EXPECT_EQ(t.status, 0) << t.err;
    auto z = vorn::test::run_tool("zcat", {"t.swc.gz"}, {.dir = dir.path()});
    EXPECT_EQ(z.out, text);

    // An empty stream is a valid, empty gzip file.
    {
        std::ofstream file(dir / "e.gz", std::ios::binary);
        vorn::map::gzip_outbuf gz(*file.rdbuf());
        ASSERT_TRUE(gz.finish());
    }
    z = vorn::test::run_tool("zcat", {"e.gz"}, {.dir = dir.path()});
    EXPECT_EQ(z.status, 0);
    EXPECT_EQ(z.out, "");
}

} // namespace
