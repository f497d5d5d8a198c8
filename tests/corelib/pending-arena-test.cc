// The arena of the edge model's pending tables: blocks, rewinding, and the memory it keeps.
#include "vorn-test/edge-model-check.hh"
#include "vorn/detail/pending-arena.hh"
#include "vorn/edge-model.hh"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

using vorn::edge_model_PRIV::pending_arena;

// Blocks of every size and alignment are aligned and apart (each filled with its own byte and
// checked after all were cut); after a rewind the same chunks serve the same blocks again.
TEST(PendingArena, BlocksAreAlignedApartAndReusedAfterRewind)
{
    pending_arena a;
    const std::vector<std::pair<std::size_t, std::size_t>> shapes{
        {1, 1}, {24, 8}, {80, 16}, {7, 4}, {4096, 64}, {100'000, 16}, {6u << 20, 8}, {0, 8}};
    std::size_t held = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<unsigned char*, std::size_t>> blocks;
        for (int k = 0; k < 200; ++k)
            for (auto [bytes, align] : shapes) {
                if (bytes > 1'000'000 && k != 0)
                    continue; // one big block per round is enough
                auto* p = static_cast<unsigned char*>(a.allocate(bytes, align));
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u) << bytes;
                std::memset(p, static_cast<int>(blocks.size() & 0xFF), bytes);
                blocks.emplace_back(p, bytes);
            }
        for (std::size_t i = 0; i < blocks.size(); ++i)
            for (std::size_t j = 0; j < blocks[i].second; j += 997)
                ASSERT_EQ(blocks[i].first[j], i & 0xFF) << i;
        for (auto [p, bytes] : blocks)
            a.deallocate(p, bytes); // nothing happens until the rewind
        a.rewind();
        EXPECT_LE(a.held(), pending_arena::keep_bytes);
        if (round > 0) {
            EXPECT_EQ(a.held(), held) << "the kept chunks serve the next round";
        }
        held = a.held();
    }
}

// Rounds of replayed commits, each published, leave the model as a replay in one go does and
// the arena no larger than after the first round: the entries of every pending layer are
// dropped with it.
TEST(PendingArena, PublishedRoundsKeepTheArenaBounded)
{
    using DT = vorn::delta_type;
    vorn::edge_model m, whole;
    std::vector<vorn::mem_file> all;
    std::size_t after_first = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<vorn::mem_file> files;
        for (int i = 0; i < 2000; ++i) {
            const auto k = static_cast<vorn::node_id>(round * 2000 + i);
            vorn::delta<DT::add_edge_> d{{}, {}, {vorn::test::at(k, 0), vorn::test::at(k, 1)}};
            files.push_back(vorn::test::commit_file(d, 1 + 2 * k));
        }
        ASSERT_TRUE(vorn::test::replay(m, files));
        {
            vorn::edge_model::updater u(m);
            ASSERT_TRUE(u.apply());
        }
        if (round == 0)
            after_first = m._pool_d.held();
        EXPECT_EQ(m._pool_d.held(), after_first) << round;
        all.insert(all.end(), files.begin(), files.end());
    }
    ASSERT_TRUE(vorn::test::replay(whole, all));
    {
        vorn::edge_model::updater u(whole);
        ASSERT_TRUE(u.apply());
    }
    vorn::edge_model::reader r1(m), r2(whole);
    EXPECT_TRUE(vorn::edge_model::view(m).equal(vorn::edge_model::view(whole)));
    EXPECT_EQ(m._edges.size(), 12'000u);
    EXPECT_MODEL_SOUND(m);
}

} // namespace
