#include "vorn-test/seed.hh"
#include "vorn/id-map.hh"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using vorn::id_map;

struct value {
    std::uint32_t a{};
    std::uint64_t b{};
};

// Every entry once through iteration and once through the buckets, and every key found.
void expect_same(const id_map<value>& m, const std::unordered_map<std::uint32_t, value>& ref)
{
    ASSERT_EQ(m.size(), ref.size());
    std::map<std::uint32_t, std::uint64_t> seen, in_buckets;
    for (const auto& [k, v] : m) {
        EXPECT_TRUE(seen.emplace(k, v.b).second) << "key " << k << " twice";
        EXPECT_EQ(v.a, k);
    }
    for (std::size_t b = 0; b < m.bucket_count(); ++b)
        for (auto it = m.begin(b); it != m.end(b); ++it)
            EXPECT_TRUE(in_buckets.emplace(it->first, it->second.b).second);
    EXPECT_EQ(seen, in_buckets);
    ASSERT_EQ(seen.size(), ref.size());
    for (const auto& [k, v] : ref) {
        auto it = m.find(k);
        ASSERT_NE(it, m.end()) << "key " << k;
        EXPECT_EQ(it->second.b, v.b);
        EXPECT_EQ(seen.at(k), v.b);
    }
}

// Random inserts, overwrites and erasures against std::unordered_map, for key sets that probe the
// layout: the key 0 and the largest key, small dense ids, dense ids that first land in the table
// and move into the direct array as it grows, strides that share their low bits, keys from
// anywhere (collisions that wrap around the table's end), and both at once.
TEST(IdMap, AgreesWithUnorderedMap)
{
    auto rng = vorn::test::seeded_rng();
    const std::vector<std::pair<std::string, std::function<std::uint32_t(std::mt19937&)>>> kinds{
        {"tiny", [](std::mt19937& r) { return static_cast<std::uint32_t>(r() % 40); }},
        {"wrap",
         [](std::mt19937& r) {
             return static_cast<std::uint32_t>(16 * (r() % 30) + 13 + r() % 3);
         }},
        {"edges",
         [](std::mt19937& r) {
             std::uint32_t k = r() % 8;
             return k < 4 ? k : 0xFFFFFFFFu - (k - 4);
         }},
        {"dense", [](std::mt19937& r) { return static_cast<std::uint32_t>(1 + r() % 5000); }},
        {"stride", [](std::mt19937& r) { return static_cast<std::uint32_t>((r() % 3000) << 16); }},
        {"any", [](std::mt19937& r) { return static_cast<std::uint32_t>(r()); }},
        {"mixed",
         [](std::mt19937& r) {
             return static_cast<std::uint32_t>(r() % 2 ? 1 + r() % 8000 : r() % 500 + 100000);
         }},
    };
    for (const auto& [name, key] : kinds) {
        SCOPED_TRACE(name);
        id_map<value> m;
        std::unordered_map<std::uint32_t, value> ref;
        for (int step = 0; step < 20000; ++step) {
            std::uint32_t k = key(rng);
            switch (rng() % 5) {
            case 0:
            case 1: {
                std::uint64_t b = rng();
                auto [it, fresh] = m.try_emplace(k, value{k, b});
                EXPECT_EQ(fresh, ref.try_emplace(k, value{k, b}).second);
                EXPECT_EQ(it->first, k);
                break;
            }
            case 2:
                m[k] = ref[k] = value{k, rng()};
                break;
            case 3:
                EXPECT_EQ(m.erase(k), ref.erase(k));
                break;
            default:
                if (auto it = m.find(k); it != m.end()) {
                    m.erase(it);
                    ref.erase(k);
                } else {
                    EXPECT_FALSE(ref.contains(k));
                }
            }
            if (step % 2500 == 0)
                expect_same(m, ref);
        }
        expect_same(m, ref);

        id_map<value> copy(m), moved;
        moved = std::move(m);
        EXPECT_TRUE(m.empty());
        expect_same(copy, ref);
        expect_same(moved, ref);
        moved.clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(moved.begin(), moved.end());
        EXPECT_FALSE(moved.contains(ref.empty() ? 1 : ref.begin()->first));
    }
}

TEST(IdMap, LookupsOfMissingKeys)
{
    id_map<value> m;
    EXPECT_EQ(m.find(0), m.end());
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(m.count(7), 0u);
    EXPECT_THROW(m.at(7), std::out_of_range);
    m.reserve(1000000, 999999);
    m.reserve(10, 0xFFFFFFF0u);
    EXPECT_THROW(m.at(0), std::out_of_range);
    m[0].b = 5;
    EXPECT_EQ(m.at(0).b, 5u);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_THROW(m.at(1), std::out_of_range);
}

} // namespace
