// The view data that the state callbacks derive from a channel (volume sphere, zoom bounds,
// clamps, texture transforms) and the property panel's texts.
#include "fix-fixture.hh"
#include "fix/session-impl/view-data.hh"
#include "fix/session-impl/view-text.hh"

#include <cmath>
#include <gtest/gtest.h>

namespace vorn::fix::test {
namespace {

// A channel whose axes are rotated and scaled differently: voxel x runs along world y, voxel y
// along world -x, voxel z along world z.
cube_info rotated_channel()
{
    cube_info c;
    c.sizes = {64, 32, 16};
    c.cube_sizes = {8, 4, 2};
    c.xform.origin = {10, 20, 30};
    c.xform.direction = {0, 2, 0, -3, 0, 0, 0, 0, 1.5};
    EXPECT_TRUE(c.xform.update_direction_inv());
    c.xform.update_resolution();
    return c;
}

vec3d world(const cube_info& c, std::array<double, 3> voxel)
{
    vec3d w = c.xform.origin;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            w[i] += c.xform.direction[3 * j + i] * voxel[j];
    return w;
}

TEST(ViewData, TextureTransformMapsTheCubesCornersToZeroAndOne)
{
    const auto c = rotated_channel();
    const std::array<std::uint32_t, 3> dims{8, 4, 2}, offset{16, 8, 4};
    const vec3d centre{3, -7, 41}; // any point: the matrix takes points relative to it
    const mat4 m = cube_texture_xform(centre, c, dims, offset);
    struct row {
        std::array<double, 3> voxel;
        vec3f want;
    } rows[] = {
        {{16, 8, 4}, {0, 0, 0}},  {{24, 12, 6}, {1, 1, 1}}, {{24, 8, 4}, {1, 0, 0}},
        {{16, 12, 4}, {0, 1, 0}}, {{16, 8, 6}, {0, 0, 1}},  {{20, 10, 5}, {0.5f, 0.5f, 0.5f}},
    };
    for (const auto& r : rows) {
        const vec3d w = world(c, r.voxel);
        const vec3f rel{float(w[0] - centre[0]), float(w[1] - centre[1]), float(w[2] - centre[2])};
        const vec3f t = mat4_transform_point(m, rel);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(t[i], r.want[i], 1e-5)
                << r.voxel[0] << "," << r.voxel[1] << "," << r.voxel[2] << " axis " << i;
    }
}

TEST(ViewData, SphereBoundsAndClamps)
{
    const auto c = rotated_channel();
    const auto s = volume_sphere(c);
    // The far corner is origin + (-96, 128, 24).
    EXPECT_DOUBLE_EQ(s.centre[0], 10 - 48);
    EXPECT_DOUBLE_EQ(s.centre[1], 20 + 64);
    EXPECT_DOUBLE_EQ(s.centre[2], 30 + 12);
    EXPECT_DOUBLE_EQ(s.radius, 0.5 * std::sqrt(96.0 * 96 + 128.0 * 128 + 24.0 * 24));
    const auto cb = closeup_zoom_bounds(c), gb = global_zoom_bounds(c);
    EXPECT_DOUBLE_EQ(cb.voxel, 1.5);
    EXPECT_DOUBLE_EQ(cb.extent, 3 * 8 * 2.0); // three cubes of 8 voxels of 2 um
    EXPECT_DOUBLE_EQ(gb.voxel, 1.5);
    EXPECT_DOUBLE_EQ(gb.extent, 128);

    struct row {
        double scale;
        ZoomBounds b;
        double want;
    } rows[] = {
        {1, {0.3, 10}, 6},    // below twenty voxels
        {100, {0.3, 10}, 30}, // above three extents
        {10, {0.3, 10}, 10},  // inside: kept
        {50, {1, 2}, 6},      // upper bound below the lower one: the upper wins from above
        {3, {1, 2}, 20},
    };
    for (const auto& r : rows)
        EXPECT_DOUBLE_EQ(clamp_scale(r.scale, r.b), r.want) << r.scale;
    EXPECT_EQ(clamp_slice(7, 5), 5);
    EXPECT_EQ(clamp_slice(-7, 5), -5);
    EXPECT_EQ(clamp_slice(3, 0), 0);
    EXPECT_EQ(clamp_slice(-2, 480), -2);
}

// Nodes 1 .. 5 along x at 0, 1, 2, 3, 4 um; node 3 proofread with radius 2 and type 3, and a
// property on nodes 3 and 5.
struct TextModel {
    model_builder b;
    edge_model::edge_id e{};
    TextModel()
    {
        misc_attr m3{};
        m3.set_type(3);
        m3.set_radius(2);
        m3.set_proofread(true);
        b.chain(1, {pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 0, m3.word()), pt(3, 0, 0), pt(4, 0, 0)});
        b.prop(3, "note=here");
        b.prop(5, "state=end");
        e = b.edge_of(3);
    }
    Position on(node_id n, std::uint32_t fraction = 0) const
    {
        const auto p = b.m._nodes.at(n);
        const auto& a = b.m._edges.at(p.edge).points.at(p.point());
        return {p.edge, p.index + fraction, a.ipos[0], a.ipos[1], a.ipos[2], 1};
    }
    Position vertex(node_id n) const
    {
        const auto& a = b.m._vertices.at(n).attr;
        return {0, n, a.ipos[0], a.ipos[1], a.ipos[2], 1};
    }
};

TEST(ViewText, PositionTexts)
{
    TextModel t;
    const auto& m = t.b.m;
    const auto i3 = m._nodes.at(3).point();
    const auto n = m._edges.at(t.e).nodes.size();
    const std::string edge_line =
        "\n[node:1]---[node:5] " + std::to_string(i3) + "/" + std::to_string(n);
    struct row {
        const char* what;
        Position cur, tgt;
        std::string want;
    } rows[] = {
        {"neither", {}, {}, ""},
        {"current at a vertex only", t.vertex(1), {}, "[node:1]"},
        {"current at a node of an edge", t.on(3), {}, "-[node:3]-"},
        {"current between two nodes", t.on(3, 64), {}, "[node:3]-[node:4]"},
        {"current at a free point", free_point(1, 2, 3), {}, "[]"},
        {"target at a proofread node", t.vertex(1), t.on(3),
         "[node:1]\ndist: 2\n[node:2]-[node:3]-[4]\n(lattr)-(2,0,0)(t:3,r:2,pr)-(lattr)" +
             edge_line + "\nnote=here"},
        {"target between two nodes", t.vertex(1), t.on(3, 32),
         "[node:1]\ndist: 2\n[node:3]-(lattr)-[node:4]" + edge_line + "+32\n"},
        {"target at a vertex", t.on(3), t.vertex(5),
         "-[node:3]-\ndist: 2\n[node:5]\n(4,0,0)(t:0,r:0) *1\nstate=end"},
        {"target free, current unset", Position{0, 0, 1024, 0, 0, 0}, free_point(4, 4, 0),
         "\ndist: 5\n[]\n(4,4,0)"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(position_text(m, r.cur, r.tgt), r.want) << r.what;

    // The proofread mark belongs to edge nodes: the same flag on a vertex shows none.
    model_builder v;
    misc_attr pr{};
    pr.set_proofread(true);
    v.chain(1, {pt(0, 0, 0, pr.word()), pt(1, 0, 0)});
    const auto& a = v.m._vertices.at(1).attr;
    ASSERT_TRUE(a.misc.proofread());
    EXPECT_EQ(position_text(v.m, {}, {0, 1, a.ipos[0], a.ipos[1], a.ipos[2], 1}),
              "\ndist: 0\n[node:1]\n(0,0,0)(t:0,r:0) *1");
}

TEST(ViewText, StatisticsText)
{
    TextModel t;
    commit_history h;
    h._base = 4;
    EXPECT_EQ(statistics_text(t.b.m, h),
              "Number of commits: 4/0\nNumber of nodes: 5\nNumber of vertices: 2\n"
              "Number of edges: 1\nNumber of annotations: 2\n");
}

} // namespace
} // namespace vorn::fix::test
