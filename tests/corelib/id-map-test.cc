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
// anywhere (collisions that wrap around the table's end), and both at once; each with the
// direct part starting at 1, and above many of the keys.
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
    for (const std::uint32_t start : {0u, 2500u})
        for (const auto& [name, key] : kinds) {
            SCOPED_TRACE(name + " from " + std::to_string(start));
            id_map<value> m;
            m.rebase(start);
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

// A map moved to start at its first new id keeps the ids from there in its array (no table
// beside it), the ids below in its table; once empty it can start elsewhere in the same storage.
TEST(IdMap, RebasedStart)
{
    const std::uint32_t first = 1000000;
    id_map<value> m;
    m.rebase(first);
    std::unordered_map<std::uint32_t, value> ref;
    for (std::uint32_t k = first; k < first + 2000; ++k)
        m[k] = ref[k] = value{k, k * 3ull};
    EXPECT_LT(m.bucket_count(), 4096u); // in a table they would take 4,096 slots
    for (const std::uint32_t k : {0u, 1u, first - 1, first + 50000, 0xFFFFFFFFu})
        m[k] = ref[k] = value{k, 7};
    expect_same(m, ref);
    EXPECT_THROW(m.rebase(1), std::logic_error);
    m.erase(first + 3);
    ref.erase(first + 3);
    expect_same(m, ref);

    m.clear();
    ref.clear();
    m.rebase(1);
    for (std::uint32_t k = 0; k < 5000; k += 2)
        m[k] = ref[k] = value{k, k + 1ull};
    expect_same(m, ref);
    EXPECT_FALSE(m.contains(first));
    id_map<value> copy(m);
    expect_same(copy, ref);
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

// Dense ids grow the direct part through arrays of several huge pages, which are moved to their
// larger size in place; an odd slot size leaves the end of each array inside a huge page.
TEST(IdMap, DirectPartGrowsThroughLargeArrays)
{
    struct odd {
        std::uint32_t a{}, b{};
    };
    static_assert(sizeof(id_map<odd>::value_type) == 12);
    id_map<odd> m;
    const std::uint32_t n = 1'500'000;
    for (std::uint32_t k = 1; k <= n; ++k)
        m[k] = {k, ~k};
    ASSERT_EQ(m.size(), n);
    for (std::uint32_t k = 1; k <= n; ++k) {
        auto it = m.find(k);
        ASSERT_NE(it, m.end()) << k;
        ASSERT_EQ(it->second.a, k);
        ASSERT_EQ(it->second.b, ~k);
    }
}

} // namespace

// Taking over a larger table's storage: a pending-style slot (a state beside the value) becomes
// a plain one. Sizes that keep both arrays small (copied), that are large for the old slots
// only (copied, so that the new ones are not freed as heap memory), and that are large for both
// (converted in place, the tail given back), each with the key 0, dense keys in the array and
// sparse ones in the table, and with the array moved up by a rebase. The source is left empty
// and usable.
TEST(IdMap, ConvertedFromLargerSlots)
{
    struct wide {
        std::uint32_t state{};
        std::uint64_t b{};
    };
    struct narrow {
        std::uint32_t b{};
    };
    static_assert(sizeof(id_map<narrow>::value_type) < sizeof(id_map<wide>::value_type));
    auto rng = vorn::test::seeded_rng();
    for (const std::uint32_t start : {0u, 70000u})
        for (const std::uint32_t dense : {3000u, 150000u, 400000u}) {
            SCOPED_TRACE(std::to_string(dense) + " dense keys from " + std::to_string(start));
            id_map<wide> m;
            m.rebase(start);
            std::map<std::uint32_t, std::uint32_t> ref;
            auto put = [&](std::uint32_t k) {
                const auto b = static_cast<std::uint32_t>(rng());
                m[k] = wide{7, b};
                ref[k] = b;
            };
            put(0);
            for (std::uint32_t k = start + 1; k <= start + dense; ++k)
                put(k);
            for (std::uint32_t i = 0; i < dense / 3; ++i)
                put(0x80000000u + static_cast<std::uint32_t>(rng() % 0x7fffffffu));
            for (std::uint32_t k = start + 1; k <= start + dense; k += 5) {
                m.erase(k);
                ref.erase(k);
            }
            const std::size_t buckets = m.bucket_count();
            std::size_t calls = 0;
            id_map<narrow> c = id_map<narrow>::converted(std::move(m), [&](const wide& w) {
                ++calls;
                EXPECT_EQ(w.state, 7u);
                return narrow{static_cast<std::uint32_t>(w.b)};
            });
            EXPECT_EQ(calls, ref.size());
            EXPECT_EQ(c.bucket_count(), buckets);
            ASSERT_EQ(c.size(), ref.size());
            std::map<std::uint32_t, std::uint32_t> seen;
            for (const auto& [k, v] : c)
                EXPECT_TRUE(seen.emplace(k, v.b).second) << "key " << k << " twice";
            EXPECT_EQ(seen, ref);
            for (const auto& [k, b] : ref)
                ASSERT_EQ(c.at(k).b, b) << "key " << k;
            EXPECT_FALSE(c.contains(start + 1));
            c[start + 1].b = 9; // the converted table takes new keys
            EXPECT_EQ(c.at(start + 1).b, 9u);

            EXPECT_TRUE(m.empty());
            EXPECT_EQ(m.begin(), m.end());
            EXPECT_FALSE(m.contains(0));
            m[5] = wide{1, 2};
            EXPECT_EQ(m.at(5).b, 2u);
        }
}
