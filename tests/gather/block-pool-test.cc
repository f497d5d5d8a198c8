#include "gather/block-pool.hh"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <unordered_map>
#include <vector>

namespace {

using vorn::gather_PRIV::block_pool;

struct block {
    void* p;
    std::size_t bytes;
    std::size_t align;
    unsigned char fill;
};

bool intact(const block& b)
{
    const auto* c = static_cast<const unsigned char*>(b.p);
    return std::all_of(c, c + b.bytes, [&](unsigned char v) { return v == b.fill; });
}

// Blocks of every kind the tables ask for, pooled and not: each is aligned, none overlaps
// another (each keeps its own fill while the others are written), and freed blocks are taken
// again.
TEST(BlockPool, BlocksAreAlignedApartAndReused)
{
    const struct {
        std::size_t bytes;
        std::size_t align;
    } kinds[] = {{1, 1},    {8, 8},     {16, 16},  {17, 8},     {40, 8},  {48, 16},
                 {4095, 8}, {4096, 16}, {4097, 8}, {100000, 8}, {64, 64}, {24, 32}};
    block_pool pool;
    std::vector<block> live;
    unsigned char fill = 1;
    for (int round = 0; round < 3; ++round) {
        for (const auto& k : kinds) {
            for (int i = 0; i < 200; ++i) {
                block b{pool.allocate(k.bytes, k.align), k.bytes, k.align, fill++};
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % k.align, 0u) << k.bytes;
                std::memset(b.p, b.fill, b.bytes);
                live.push_back(b);
            }
        }
        for (const auto& b : live)
            ASSERT_TRUE(intact(b)) << b.bytes << " bytes overlapped";
        // Every other block back; the next round takes them again.
        std::vector<block> kept;
        for (std::size_t i = 0; i < live.size(); ++i) {
            if (i % 2)
                pool.deallocate(live[i].p, live[i].bytes, live[i].align);
            else
                kept.push_back(live[i]);
        }
        live = std::move(kept);
    }
    const block small{pool.allocate(40, 8), 40, 8, 0};
    pool.deallocate(small.p, 40, 8);
    EXPECT_EQ(pool.allocate(33, 8), small.p) << "a freed block serves its size class next";
    for (const auto& b : live)
        pool.deallocate(b.p, b.bytes, b.align);
}

// A table on the pool through growth, erasure and reinsertion keeps every entry.
TEST(BlockPool, CarriesAGrowingTable)
{
    block_pool pool;
    std::pmr::unordered_map<std::uint32_t, std::uint64_t> m(&pool);
    for (std::uint32_t i = 0; i < 50000; ++i)
        m.emplace(i, std::uint64_t{i} * 3);
    for (std::uint32_t i = 0; i < 50000; i += 2)
        m.erase(i);
    for (std::uint32_t i = 50000; i < 75000; ++i)
        m.emplace(i, std::uint64_t{i} * 3);
    ASSERT_EQ(m.size(), 50000u);
    for (const auto& [k, v] : m) {
        ASSERT_TRUE(k % 2 == 1 || k >= 50000) << k;
        ASSERT_EQ(v, std::uint64_t{k} * 3);
    }
}

} // namespace
