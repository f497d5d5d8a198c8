// ctest-labels: tsan
#include "vorn/cube.hh"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

using vorn::cube;
using vorn::cube_type;

// The stride is the row's byte length rounded up to a multiple of 8: five u16 voxels take 10 bytes
// and get 16, eight u8 voxels stay at 8, and width 0 gives 0.
TEST(Cube, RowStrideIsRoundedUpToEightBytes)
{
    struct row {
        cube_type type;
        unsigned width;
        std::uint64_t stride;
    };
    for (auto [type, width, stride] :
         {row{cube_type::u16, 5, 16}, row{cube_type::u8, 8, 8}, row{cube_type::u8, 9, 16},
          row{cube_type::f64, 1, 8}, row{cube_type::i32, 3, 16}, row{cube_type::u8, 0, 0}}) {
        cube c(type, {width, 3, 2});
        auto v = c.view();
        EXPECT_EQ(v.ystride(), stride) << static_cast<int>(type) << " width " << width;
        EXPECT_EQ(v.ystride() % vorn::voxel_bytes(type), 0u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 8, 0u);
        EXPECT_EQ(v.type(), type);
        EXPECT_EQ(v.width(), width);
        EXPECT_EQ(v.height(), 3u);
        EXPECT_EQ(v.depth(), 2u);
    }
}

// The values 100z + 10y + x are distinct within these sizes, so rows or slices that overlapped
// would overwrite each other and show up in the reads below.
TEST(Cube, EveryVoxelIsWritableAtItsAddress)
{
    cube c(cube_type::u16, {5, 4, 3});
    auto v = c.view();
    for (unsigned z = 0; z < 3; ++z)
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 5; ++x)
                reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride())[x] =
                    static_cast<std::uint16_t>(100 * z + 10 * y + x);
    // Rows of 10 bytes are padded to 16, and a slice has four of them.
    EXPECT_EQ(v.zstride(), 16u * 4);
    auto at = [&](unsigned x, unsigned y, unsigned z) {
        return reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride())[x];
    };
    EXPECT_EQ(at(4, 3, 2), 234);
    EXPECT_EQ(at(0, 0, 1), 100);
}

// The row stride depends on the width alone, even when there are no rows or slices: 3 u32 voxels
// take 12 bytes, rounded up to 16.
TEST(Cube, EmptySlicesAllocateOnlyTheHead)
{
    cube a(cube_type::u8, {7, 0, 5});
    cube b(cube_type::u32, {3, 4, 0});
    EXPECT_EQ(a.view().ystride(), 8u);
    EXPECT_EQ(b.view().ystride(), 16u);
}

TEST(Cube, AbsurdSizesAreRefused)
{
    EXPECT_THROW(cube(cube_type::f64, {0xffffffffu, 0xffffffffu, 0xffffffffu}), std::runtime_error);
    // About 2^68 bytes, which no longer fits in 64 bits; a product that wrapped round could pass
    // for a small size.
    EXPECT_THROW(cube(cube_type::u64, {0xffffffffu, 0xffffffffu, 2}), std::runtime_error);
}

TEST(Cube, HandlesCountReferences)
{
    cube a(cube_type::u8, {4, 4, 4});
    // A plain pointer to the head, which adds no reference; it stays valid here because `a` holds
    // one throughout.
    const auto* head = a.head();
    EXPECT_EQ(head->refcount.load(), 1u);
    {
        cube b = a;
        EXPECT_EQ(head->refcount.load(), 2u);
        // A move hands over the reference, so the count stays at 2 and `b` becomes empty.
        cube c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(head->refcount.load(), 2u);
        c.reset();
        EXPECT_EQ(head->refcount.load(), 1u);
    }
    cube d;
    d = a;
    const cube& same = d;
    // Self-assignment must leave the count as it was.
    d = same;
    EXPECT_EQ(head->refcount.load(), 2u);
    d = cube();
    EXPECT_EQ(head->refcount.load(), 1u);
}

// Fails only under a sanitizer or by hanging: a double free, a leak or a race on the count.
TEST(Cube, LastHandleDroppedOnAnotherThreadFreesOnce)
{
    for (int round = 0; round < 50; ++round) {
        cube a(cube_type::u16, {16, 16, 4});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([copy = a]() mutable {
                cube mine = copy;
                copy.reset();
            });
        // Dropped while the threads may still be running, so the last handle can go away on any of
        // the five threads.
        a.reset();
        for (auto& t : threads)
            t.join();
    }
}

TEST(CubeDeathTest, UnknownTypeIsAProgrammingError)
{
    EXPECT_DEATH(cube(cube_type::unknown, {1, 1, 1}), "type != cube_type::unknown");
}
