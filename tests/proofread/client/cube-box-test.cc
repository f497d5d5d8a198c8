// The world box of a voxel region under a channel's transform.
#include "proofread/session/cube-box.hh"

#include <gtest/gtest.h>

namespace {

using vorn::affine_xform;
using vorn::proofread::world_box;

TEST(CubeBox, CornersMappedToTheWorld)
{
    affine_xform identity;
    identity.origin = {10, 20, 30};
    affine_xform scaled;
    scaled.direction = {0.2, 0, 0, 0, 0.2, 0, 0, 0, 1};
    // A mirrored and sheared transform: the minimum comes from other corners than the first.
    affine_xform mirrored;
    mirrored.origin = {100, 0, 0};
    mirrored.direction = {-1, 0, 0, 0.5, 1, 0, 0, 0, 2};
    struct row {
        affine_xform xf;
        std::array<std::uint32_t, 6> voxels;
        std::array<double, 6> box;
    };
    const row rows[] = {
        {identity, {0, 0, 0, 99, 99, 9}, {10, 20, 30, 109, 119, 39}},
        {scaled, {10, 20, 30, 20, 40, 31}, {2, 4, 30, 4, 8, 31}},
        {mirrored, {0, 0, 0, 10, 10, 10}, {90, 0, 0, 105, 10, 20}},
    };
    for (const auto& r : rows) {
        const auto b = world_box(r.xf, r.voxels);
        for (int i = 0; i < 6; ++i)
            EXPECT_DOUBLE_EQ(b[i], r.box[i]) << i;
    }
}

} // namespace
