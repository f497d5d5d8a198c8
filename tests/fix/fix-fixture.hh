// Fixtures of the model computations' tests: image cubes filled by a function, a channel
// transform, and a client model built by replaying a few deltas.
#pragma once

#include "fix/misc/position.hh"
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/model-builder.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vorn::fix::test {

using DT = delta_type;

// A cube whose voxel (x, y, z) holds value(x, y, z); rows padded as the type's stride says.
template <class Fn>
cube make_cube(cube_type type, std::array<unsigned, 3> size, Fn value)
{
    cube c(type, size);
    cube_view v = c.view();
    const unsigned bytes = voxel_bytes(type);
    std::memset(v.data(), 0xA5, v.zstride() * size[2]); // padding never read as a voxel
    for (unsigned z = 0; z < size[2]; ++z)
        for (unsigned y = 0; y < size[1]; ++y)
            for (unsigned x = 0; x < size[0]; ++x) {
                char* p = v.data() + z * v.zstride() + y * v.ystride() + x * bytes;
                if (type == cube_type::u8) {
                    const auto b = static_cast<unsigned char>(value(x, y, z));
                    std::memcpy(p, &b, 1);
                } else if (type == cube_type::u16) {
                    const auto w = static_cast<std::uint16_t>(value(x, y, z));
                    std::memcpy(p, &w, 2);
                } else {
                    const auto f = static_cast<float>(value(x, y, z));
                    std::memcpy(p, &f, sizeof f);
                }
            }
    return c;
}

// A channel with axis-parallel voxels of the given sizes and an origin.
inline affine_xform make_xform(std::array<double, 3> step, std::array<double, 3> origin = {})
{
    affine_xform x;
    x.origin = origin;
    x.direction = {step[0], 0, 0, 0, step[1], 0, 0, 0, step[2]};
    EXPECT_TRUE(x.update_direction_inv());
    x.update_resolution();
    return x;
}

// A free point (no node) as a position, coordinates in um.
inline Position free_point(double x, double y, double z)
{
    return {0,
            0,
            node_attr::double_to_ipos(x),
            node_attr::double_to_ipos(y),
            node_attr::double_to_ipos(z),
            1};
}

inline node_attr pt(double x, double y, double z, std::uint32_t misc = 0)
{
    return node_attr{
        {node_attr::double_to_ipos(x), node_attr::double_to_ipos(y), node_attr::double_to_ipos(z)},
        misc_attr{misc}};
}

using vorn::test::model_builder;

} // namespace vorn::fix::test
