// The robot's block rules as tables: the channel choice, the block nearest to a position (ties,
// faces), the candidates of a loose end with their weights and parity, the queue's order and the
// states that keep a block from being queued again, the queue's index, and the "traced=" entries
// of the log.
#include "driver/block-index.hh"
#include "driver/block-queue.hh"
#include "driver/traced-log.hh"
#include "vorn/cli.hh"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace {

using namespace vorn::trace;
using vorn::cube_info;

// 256 × 256 × 64 voxels in cubes of 64 × 64 × 32, one world unit per voxel.
cube_info hd_channel()
{
    cube_info c;
    c.sizes = {256, 256, 64};
    c.cube_sizes = {64, 64, 32};
    c.is_pattern = true;
    c.xform.update_direction_inv();
    return c;
}

// Every queued block with its priority, in the order the queue hands them out.
std::vector<std::pair<block_key, std::int64_t>> drain(block_queue& q)
{
    std::vector<std::pair<block_key, std::int64_t>> out;
    for (;;) {
        std::int64_t idx = q.select([](const CubeSlot&) { return true; });
        if (idx < 0)
            return out;
        q.slot(static_cast<std::uint64_t>(idx)).state = 1;
        out.emplace_back(q.slot(static_cast<std::uint64_t>(idx)).offset,
                         q.slot(static_cast<std::uint64_t>(idx)).priority);
    }
}

TEST(BlockRules, ChannelChoice)
{
    cube_info file;
    cube_info series = hd_channel();
    series.xform.direction = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    std::vector<cube_info> cat = {series, file, series, file};
    EXPECT_EQ(choose_channels(cat), std::make_pair(std::size_t{3}, std::size_t{2}));
    // The evaluation and the sampler take the first series; the evaluation needs no file.
    EXPECT_EQ(choose_first_channels(cat, true), std::make_pair(std::size_t{1}, std::size_t{2}));
    std::vector<cube_info> series_only = {series};
    EXPECT_EQ(choose_first_channels(series_only, false).first, 1u);
    EXPECT_EQ(cat[0].xform.resolution, (std::array<double, 3>{2, 3, 4}));

    auto error_of = [](std::vector<cube_info> c) -> std::string {
        try {
            choose_channels(c);
            return "none";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    cube_info singular = file;
    singular.xform.direction = {1, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(error_of({}), "no high-definition channel found");
    EXPECT_EQ(error_of({file}), "no high-definition channel found");
    EXPECT_EQ(error_of({series}), "no down-sampled channel found");
    EXPECT_EQ(error_of({series, singular}), "no inverse");
}

TEST(BlockRules, BlockOffsetTiesAndFaces)
{
    block_grid g(hd_channel());
    struct row {
        vorn::trace::world_point pos;
        block_key offset;
    };
    const row rows[] = {
        {{0, 0, 0}, {0, 0, 0}},               // before the first block's centre: clamped to 0
        {{96, 96, 48}, {0, 0, 0}},            // the first block's centre
        {{128, 128, 64}, {64, 64, 32}},       // half-way (v/c − 1.5 = 0.5): away from zero
        {{127.9, 127.9, 63.9}, {0, 0, 0}},    // just before half-way
        {{-500, -1, -1e30}, {0, 0, 0}},       // before the near faces
        {{1000, 1e30, 1000}, {192, 192, 32}}, // beyond the far faces: the last cube
    };
    for (const auto& r : rows)
        EXPECT_EQ(g.block_offset(r.pos), r.offset)
            << r.pos[0] << " " << r.pos[1] << " " << r.pos[2];
    EXPECT_EQ(g.centre({64, 128, 32}), (vorn::trace::world_point{160, 224, 80}));
}

TEST(BlockRules, CandidatesWeightsAndParity)
{
    block_grid g(hd_channel());
    // A target inside the first cube of every axis: the lower coordinate repeats the middle one,
    // the upper ones have odd block indices, so one block receives all 8 combinations.
    {
        block_queue q;
        q.add_neighbours(g, {10, 10, 10}, {0, 0, 0}, 100000);
        auto got = drain(q);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, (block_key{0, 0, 0}));
        EXPECT_EQ(got[0].second, 36 * 100000); // Σ (wx + wy + wz) over {1, 2}³
    }
    // A target in the middle of the volume at an odd block index on x: the two outer x blocks.
    // Direction length 30 is kept; 30.0001 is rescaled to 50 and moves the target a block on.
    struct row {
        vorn::trace::world_point dir;
        std::map<block_key, std::int64_t> blocks;
    };
    const row rows[] = {
        {{30, 0, 0}, {{{0, 0, 0}, 36}}},
        {{30.0001, 0, 0}, {{{0, 0, 0}, 16}, {{128, 0, 0}, 16}}},
    };
    for (const auto& r : rows) {
        block_queue q;
        q.add_neighbours(g, {96, 10, 10}, r.dir, 1);
        std::map<block_key, std::int64_t> got;
        for (auto& [k, p] : drain(q))
            got[k] += p;
        EXPECT_EQ(got, r.blocks) << r.dir[0];
    }
}

TEST(BlockRules, QueueOrderAndStates)
{
    auto slot = [](std::int64_t prio, std::uint32_t z) {
        CubeSlot s;
        s.priority = prio;
        s.offset = {0, 0, z};
        return s;
    };
    EXPECT_EQ(block_queue::queue_key(slot(300000, 0)) / 10'000'000'000ULL, 13u);
    EXPECT_EQ(block_queue::queue_key(slot(400000, 7)), 13 * 10'000'000'000ULL + 7);
    EXPECT_EQ(block_queue::queue_key(slot(30, 0)) / 10'000'000'000ULL, 4u);
    EXPECT_EQ(block_queue::queue_key(slot(100000, 0)) / 10'000'000'000ULL, 12u);

    block_queue q;
    q.add({0, 0, 0}, 400000);
    q.add({0, 0, 64}, 300000); // same class, larger z: first
    q.add({64, 0, 0}, 30);
    auto got = drain(q);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, (block_key{0, 0, 64}));
    EXPECT_EQ(got[1].first, (block_key{0, 0, 0}));
    EXPECT_EQ(got[2].first, (block_key{64, 0, 0}));

    // Taken blocks are never queued again, not even after the queue is rebuilt; a queued block
    // that the rebuild forgets can come back.
    q.add({0, 0, 0}, 5);
    q.add({128, 0, 0}, 5);
    EXPECT_EQ(q.queued(), 1u);
    q.clear_queued();
    EXPECT_EQ(q.queued(), 0u);
    q.add({128, 0, 0}, 7);
    got = drain(q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, 7);

    // Many contributions to one block: the sum goes far past 32 bits and the superseded slots
    // are reused.
    block_queue big;
    for (int i = 0; i < 30000; ++i)
        big.add({0, 0, 0}, 150000);
    got = drain(big);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, std::int64_t{30000} * 150000);

    // A block the caller refuses is set aside and stays queued.
    block_queue busy;
    busy.add({0, 0, 0}, 100);
    busy.add({64, 0, 0}, 1);
    auto idx = busy.select([](const CubeSlot& s) { return s.offset[0] != 0; });
    ASSERT_GE(idx, 0);
    EXPECT_EQ(busy.slot(static_cast<std::uint64_t>(idx)).offset, (block_key{64, 0, 0}));
    EXPECT_EQ(busy.queued(), 1u);
}

} // namespace

namespace {

TEST(BlockRules, RebuildSumsLikeSingleAdds)
{
    // A rebuild builds its heap once; the blocks and priorities are those of the same adds one
    // by one, and a block taken before stays out.
    const block_grid grid(hd_channel());
    const std::vector<world_point> ends = {
        {10, 10, 5}, {100, 100, 10}, {250, 30, 60}, {130, 200, 20}, {100, 100, 10}};
    block_queue single, bulk;
    bulk.add({0, 128, 0}, 5);
    bulk.slot(static_cast<std::uint64_t>(bulk.select([](const CubeSlot&) { return true; }))).state =
        1;
    single.add({0, 128, 0}, 5);
    single.slot(static_cast<std::uint64_t>(single.select([](const CubeSlot&) { return true; })))
        .state = 1;
    for (const auto& p : ends)
        single.add_neighbours(grid, p, {0, 0, 0}, 10);
    bulk.rebuild([&] {
        for (const auto& p : ends)
            bulk.add_neighbours(grid, p, {0, 0, 0}, 10);
    });
    auto a = drain(single), b = drain(bulk);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.empty());
}

TEST(BlockRules, TracedEntriesOfTheLog)
{
    traced_blocks t;
    // Read in two steps: the second reads only what was appended.
    std::vector<std::string> logs = {
        "traced=1:2:3",  "traced=5:6",    // z as the entry before
        "traced=",       "traced=abc",    // no number: not an entry
        "tracedx=7:7:7", "other=8:8:8",   // another key
        "traced= 9:x",   "traced=10::11", // y missing after ':' keeps the earlier y, and z too
    };
    t.read(logs);
    logs.push_back("traced=12:13:14");
    t.read(logs);
    t.read(logs);
    const std::vector<block_key> in = {{1, 2, 3}, {5, 6, 3}, {9, 6, 3}, {10, 6, 3}, {12, 13, 14}};
    EXPECT_EQ(t.size(), in.size());
    for (const auto& k : in)
        EXPECT_TRUE(t.contains(k)) << k[0];
    EXPECT_FALSE(t.contains({7, 7, 7}));
    EXPECT_FALSE(t.contains({8, 8, 8}));
    EXPECT_EQ(traced_blocks::entry({0, 128, 4294967295u}), "traced=0:128:4294967295");

    // Y and Z left out of the first entry are 0.
    traced_blocks first;
    first.read({"traced=64"});
    EXPECT_TRUE(first.contains({64, 0, 0}));
}

} // namespace

namespace {

// The queue's flat index against a std::unordered_map under random inserts, updates and erases,
// in a key range small enough that long runs of neighbouring entries form, so that erases move
// entries back: each key stays found with its slot, and none that was erased is found again.
TEST(BlockRules, IndexAgreesWithAMap)
{
    block_index index;
    std::unordered_map<block_key, std::uint32_t, block_key_hash> reference;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> coord(0, 15), op(0, 9);
    std::uint32_t next_slot = 0;
    for (int step = 0; step < 200000; ++step) {
        const block_key key{64 * coord(rng), 64 * coord(rng), 32 * (coord(rng) % 4)};
        std::uint32_t* at = index.find(key);
        const auto it = reference.find(key);
        ASSERT_EQ(at != nullptr, it != reference.end()) << "step " << step;
        if (at) {
            ASSERT_EQ(*at, it->second) << "step " << step;
        }
        const std::uint32_t o = op(rng);
        if (o < 4 && !at) {
            index.insert(key, next_slot);
            reference[key] = next_slot++;
        } else if (o < 6 && at) {
            *at = next_slot;
            reference[key] = next_slot++;
        } else if (o >= 6) {
            index.erase(key);
            reference.erase(key);
        }
        ASSERT_EQ(index.size(), reference.size());
    }
    for (const auto& [key, slot] : reference) {
        const std::uint32_t* at = index.find(key);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(*at, slot);
    }
    EXPECT_THROW(index.insert({1, 2, 3}, std::uint64_t{1} << 32), std::length_error);
}

} // namespace
