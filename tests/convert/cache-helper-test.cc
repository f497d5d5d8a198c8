// ctest-labels: tsan
// The tile cache: byte counting, least-recently-used eviction in batches, and puts and gets
// from several threads at once.
#include "convert/cache-helper.hh"
#include "vorn-test/seed.hh"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using vorn::convert::cache_helper;

// A tile of n 8-bit samples, all equal to value.
std::unique_ptr<unsigned char[]> tile8(std::size_t n, unsigned char value)
{
    auto p = std::make_unique<unsigned char[]>(n);
    std::fill_n(p.get(), n, value);
    return p;
}

TEST(CacheHelper, BudgetAndEviction)
{
    // No budget: the tile is served to its loader and not kept.
    cache_helper none(0);
    auto e = none.put<unsigned char>(0, 0, 0, 10, 10, 1, tile8(100, 7));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->samples8()[99], 7);
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.total(), 0u);
    EXPECT_FALSE(none.get(0, 0, 0));

    // 3,000 bytes: three 1,000-byte tiles fit; the fourth frees down to 2,000 bytes, and the
    // tile looked up last survives with the new one.
    cache_helper c(3000);
    EXPECT_EQ(c.low_mark(), 2000u);
    for (std::uint32_t x = 0; x < 3; ++x)
        c.put<unsigned char>(1, x * 40, 0, 40, 25, 1, tile8(1000, static_cast<unsigned char>(x)));
    EXPECT_EQ(c.count(), 3u);
    EXPECT_EQ(c.total(), 3000u);
    ASSERT_TRUE(c.get(1, 0, 0));
    c.put<unsigned char>(1, 120, 0, 40, 25, 1, tile8(1000, 3));
    EXPECT_EQ(c.count(), 2u);
    EXPECT_EQ(c.total(), 2000u);
    EXPECT_TRUE(c.get(1, 0, 0));
    EXPECT_TRUE(c.get(1, 120, 0));
    EXPECT_FALSE(c.get(1, 40, 0));
    EXPECT_FALSE(c.get(1, 80, 0));
    // The key is the whole position: another slice or row is another tile.
    EXPECT_FALSE(c.get(2, 0, 0));
    EXPECT_FALSE(c.get(1, 0, 25));

    // The order is the cache's, not a row's or a slice's: the same with each tile elsewhere.
    cache_helper spread(3000);
    const std::uint32_t at[4][3] = {{1, 0, 0}, {2, 40, 25}, {7, 80, 50}, {3, 0, 75}};
    for (int i = 0; i < 3; ++i)
        spread.put<unsigned char>(at[i][0], at[i][1], at[i][2], 40, 25, 1, tile8(1000, 0));
    ASSERT_TRUE(spread.get(1, 0, 0));
    spread.put<unsigned char>(at[3][0], at[3][1], at[3][2], 40, 25, 1, tile8(1000, 0));
    EXPECT_EQ(spread.count(), 2u);
    EXPECT_TRUE(spread.get(1, 0, 0));
    EXPECT_TRUE(spread.get(3, 0, 75));
    // Dropping a slice leaves the others and their bytes.
    spread.erase_slice(1);
    EXPECT_FALSE(spread.get(1, 0, 0));
    EXPECT_TRUE(spread.get(3, 0, 75));
    EXPECT_EQ(spread.total(), 1000u);

    EXPECT_EQ(cache_helper(1'073'741'824).low_mark(), 715'827'882u);

    cache_helper big(1u << 30);
    auto wide = big.put<unsigned short>(0, 0, 0, 256, 256, 2,
                                        std::make_unique<unsigned short[]>(256 * 256 * 2));
    EXPECT_EQ(wide->size, 262'144u);
    EXPECT_EQ(big.total(), 262'144u);
    EXPECT_TRUE(wide->check(256, 256, 2));
    EXPECT_FALSE(wide->check(256, 256, 1));
    EXPECT_FALSE(wide->check(128, 512, 2));
    EXPECT_TRUE(e->check(10, 10, 1));
}

TEST(CacheHelper, ThreadsPutAndGet)
{
    // Each thread owns its slice (no tile is decoded twice at once) and finds every tile it
    // gets back with the samples it put, while the others evict.
    const std::uint32_t seed = vorn::test::test_seed();
    cache_helper c(64 * 1024);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (std::uint32_t t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(seed + t);
            for (std::uint32_t i = 0; i < 3000; ++i) {
                std::uint32_t x = rng() % 64 * 16;
                auto value = static_cast<unsigned char>(x / 16 + t);
                auto e = c.get(t, x, 0);
                if (!e)
                    e = c.put<unsigned char>(t, x, 0, 16, 64, 1, tile8(1024, value));
                if (!e->check(16, 64, 1) || e->samples8()[1023] != value)
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(c.total(), 64u * 1024);
    EXPECT_EQ(c.total(), c.count() * 1024);
}

} // namespace
