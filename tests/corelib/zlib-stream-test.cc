// The memory zlib stream: writes of every size around the 512-byte block give one complete gzip
// member (checked by python3's gzip and zlib) that the reading side restores block by block; full
// blocks reach deflate within the write, and a region that stops short reads to its end.
#include "vorn-test/run-tool.hh"
#include "vorn/detail/zlib-stream.hh"

#include <gtest/gtest.h>
#include <random>
#include <string>

namespace vorn {
namespace {

std::vector<char> compress(const std::string& bytes, std::size_t piece)
{
    zlib_stream z(zlib_stream::deflate_params{5, 31, 9, Z_FILTERED});
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        z.write(bytes.data() + i, std::min(piece, bytes.size() - i));
    z.finish();
    EXPECT_EQ(z.total_in(), bytes.size());
    return z.take_output();
}

TEST(ZlibStream, WritesOfEverySizeMakeOneMember)
{
    std::mt19937 rng(7);
    for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 640u, 641u, 70000u}) {
        for (std::size_t piece : {1u, 300u, 512u, 700u, 100000u}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            std::string bytes(size, '\0');
            for (auto& c : bytes)
                c = static_cast<char>(rng() % 7); // compressible, but not trivially
            auto packed = compress(bytes, piece);
            if (piece == 300 && (size == 0 || size == 70000)) {
                vorn::test::run_options opt;
                opt.input.assign(packed.begin(), packed.end());
                auto r = vorn::test::run_tool(
                    "python3",
                    {"-c", "import gzip,sys;"
                           "print(len(gzip.decompress(sys.stdin.buffer.read())))"},
                    opt);
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, std::to_string(size) + "\n");
            }
            zlib_stream in(packed.data(), packed.size(), 31);
            std::string back;
            char block[100];
            while (!in.ended()) {
                std::size_t n = in.read_block(block, sizeof block);
                ASSERT_FALSE(n == 0 && in.input_exhausted() && !in.ended());
                back.append(block, n);
            }
            EXPECT_EQ(back, bytes);
        }
    }
}

TEST(ZlibStream, FullBlocksGoToDeflateAtOnce)
{
    // total_in counts what deflate was given: a write compresses every full block before it
    // returns and keeps the rest staged until the next block or finish.
    struct row {
        std::vector<std::size_t> writes;
        std::uint64_t staged_total;
    } rows[] = {{{511}, 0}, {{512}, 512}, {{513}, 512}, {{300, 300}, 512}, {{1100}, 1024}};
    for (const auto& r : rows) {
        zlib_stream z(zlib_stream::deflate_params{});
        std::size_t n = 0;
        for (std::size_t w : r.writes) {
            z.write(std::string(w, 'a').data(), w);
            n += w;
        }
        EXPECT_EQ(z.total_in(), r.staged_total) << n;
        z.finish();
        EXPECT_EQ(z.total_in(), n);
        auto packed = z.take_output();
        // python3's zlib reads the stream back whole.
        vorn::test::run_options opt;
        opt.input.assign(packed.begin(), packed.end());
        auto py = vorn::test::run_tool(
            "python3",
            {"-c", "import zlib,sys;print(len(zlib.decompress(sys.stdin.buffer.read())))"}, opt);
        EXPECT_EQ(py.out, std::to_string(n) + "\n") << py.err;
    }
}

TEST(ZlibStream, SmallBlocksAndCorruptInput)
{
    auto packed = compress(std::string(65536, '\0'), 65536);
    zlib_stream in(packed.data(), packed.size(), 31);
    char block[1024];
    std::size_t total = 0;
    while (!in.ended())
        total += in.read_block(block, sizeof block);
    EXPECT_EQ(total, 65536u);
    EXPECT_TRUE(in.input_exhausted());
    EXPECT_EQ(in.read_block(block, sizeof block), 0u);

    // A region that stops halfway: the reads give what it holds, then 0 without an error.
    std::string noise(20000, '\0');
    std::mt19937 rng(3);
    for (auto& c : noise)
        c = static_cast<char>(rng());
    auto cut = compress(noise, 20000);
    zlib_stream half(cut.data(), cut.size() / 2, 31);
    std::string got;
    for (std::size_t n; (n = half.read_block(block, sizeof block)) != 0;)
        got.append(block, n);
    EXPECT_TRUE(half.input_exhausted());
    EXPECT_FALSE(half.ended());
    EXPECT_GT(got.size(), 5000u);
    EXPECT_EQ(got, noise.substr(0, got.size()));
    EXPECT_EQ(half.read_block(block, sizeof block), 0u);

    packed[12] ^= 0x7F;
    packed[13] ^= 0x7F;
    zlib_stream bad(packed.data(), packed.size(), 31);
    EXPECT_THROW(
        {
            while (!bad.ended())
                bad.read_block(block, sizeof block);
        },
        std::system_error);
}

} // namespace
} // namespace vorn
