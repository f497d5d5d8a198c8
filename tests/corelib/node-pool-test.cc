// The pool under the edge model's vertex and edge tables: tables on it keep their entries through
// any mix of insertions, erasures and rehashes; freed blocks serve the next entries; after a
// release the pool is ready for more.
#include "vorn-test/seed.hh"
#include "vorn/node-pool.hh"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <memory_resource>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using vorn::node_pool;

// Entries of different node sizes, with heap memory of their own, as the model's records have.
struct small_rec {
    std::uint32_t id{};
};
struct large_rec {
    std::uint64_t words[40]{}; // a node beyond the pooled sizes: from the heap
};

std::vector<std::uint32_t> payload(std::uint32_t k)
{
    return std::vector<std::uint32_t>(k % 7 + 1, k);
}

TEST(NodePool, TablesKeepTheirEntriesThroughRandomChanges)
{
    auto rng = vorn::test::seeded_rng();
    node_pool pool;
    std::pmr::unordered_map<std::uint32_t, std::vector<std::uint32_t>> vecs{&pool};
    std::pmr::unordered_map<std::uint32_t, small_rec> smalls{&pool};
    std::pmr::unordered_map<std::uint32_t, large_rec> larges{&pool};
    std::map<std::uint32_t, bool> ref;
    std::uniform_int_distribution<std::uint32_t> key(1, 3000);
    for (int step = 0; step < 40000; ++step) {
        const std::uint32_t k = key(rng);
        if (ref.count(k) && rng() % 3 == 0) {
            vecs.erase(k);
            smalls.erase(k);
            larges.erase(k);
            ref.erase(k);
        } else if (!ref.count(k)) {
            vecs.emplace(k, payload(k));
            smalls.emplace(k, small_rec{k});
            large_rec r;
            r.words[39] = k;
            larges.emplace(k, r);
            ref[k] = true;
        }
    }
    ASSERT_EQ(vecs.size(), ref.size());
    ASSERT_EQ(smalls.size(), ref.size());
    ASSERT_EQ(larges.size(), ref.size());
    for (const auto& [k, _] : ref) {
        EXPECT_EQ(vecs.at(k), payload(k));
        EXPECT_EQ(smalls.at(k).id, k);
        EXPECT_EQ(larges.at(k).words[39], k);
    }
}

TEST(NodePool, FreedBlocksServeTheNextEntriesOfTheirSize)
{
    node_pool pool;
    std::pmr::polymorphic_allocator<std::byte> a(&pool);
    std::set<void*> first;
    for (int i = 0; i < 1000; ++i)
        first.insert(a.allocate_bytes(48));
    for (void* p : first)
        a.deallocate_bytes(p, 48);
    // Another size does not take them; the same size takes exactly them.
    void* other = a.allocate_bytes(96);
    EXPECT_EQ(first.count(other), 0u);
    std::set<void*> again;
    for (int i = 0; i < 1000; ++i)
        again.insert(a.allocate_bytes(48));
    EXPECT_EQ(again, first);
    for (void* p : again)
        a.deallocate_bytes(p, 48);
    a.deallocate_bytes(other, 96);
}

TEST(NodePool, ServesAgainAfterARelease)
{
    node_pool pool;
    {
        std::pmr::unordered_map<std::uint32_t, std::vector<std::uint32_t>> vecs{&pool};
        for (std::uint32_t k = 1; k <= 50000; ++k)
            vecs.emplace(k, payload(k));
    }
    pool.release();
    std::pmr::unordered_map<std::uint32_t, std::string> texts{&pool};
    for (std::uint32_t k = 1; k <= 1000; ++k)
        texts.emplace(k, std::string(40, static_cast<char>('a' + k % 26)) + std::to_string(k));
    for (std::uint32_t k = 1; k <= 1000; ++k)
        EXPECT_EQ(texts.at(k),
                  std::string(40, static_cast<char>('a' + k % 26)) + std::to_string(k));
}

} // namespace
