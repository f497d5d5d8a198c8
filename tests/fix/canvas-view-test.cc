// The canvas's camera maths without GL: matrices and their inverses, the camera of a view, the
// orbit, the wheel and the offscreen sizes.
#include "fix/session-impl/canvas-view.hh"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace vorn::fix {
namespace {

void expect_identity(const mat4& m, double tol)
{
    const mat4 id = mat4_identity();
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_NEAR(m[i], id[i], tol) << "element " << i;
}

TEST(CanvasView, InversesMultiplyToIdentity)
{
    mat4 v, vi;
    mat4_look_at({3, -2, 5}, {0.5f, 1, -1}, {0, 0, 1}, v, &vi);
    expect_identity(mat4_mul(v, vi), 1e-5);
    expect_identity(mat4_mul(vi, v), 1e-5);
    mat4 p, pi;
    mat4_ortho(-200, 300, -100, 150, 50, 350, p, &pi);
    expect_identity(mat4_mul(p, pi), 1e-5);
    expect_identity(mat4_mul(pi, p), 1e-5);
    // The look-at camera puts the centre straight ahead and the eye at the origin.
    vec3f c = mat4_transform_point(v, {0.5f, 1, -1});
    EXPECT_NEAR(c[0], 0, 1e-5);
    EXPECT_NEAR(c[1], 0, 1e-5);
    EXPECT_LT(c[2], 0);
    vec3f e = mat4_transform_point(vi, {0, 0, 0});
    EXPECT_NEAR(e[0], 3, 1e-5);
    EXPECT_NEAR(e[2], 5, 1e-5);
    // The projection maps the box onto [-1, 1]^3 (near to -1).
    vec3f corner = mat4_transform_point(p, {300, -100, -50});
    EXPECT_NEAR(corner[0], 1, 1e-6);
    EXPECT_NEAR(corner[1], -1, 1e-6);
    EXPECT_NEAR(corner[2], -1, 1e-6);
}

TEST(CanvasView, CameraOfAView)
{
    ViewRecord r;
    camera_of_view(200, {0, 0, 1}, {1, 0, 0}, 800, 400, r);
    // The view centre projects to the middle at depth 0; the slab is s thick around it.
    const mat4 pv = mat4_mul(r.proj, r.view);
    vec3f centre = mat4_transform_point(pv, {0, 0, 0});
    EXPECT_NEAR(centre[0], 0, 1e-6);
    EXPECT_NEAR(centre[1], 0, 1e-6);
    EXPECT_NEAR(centre[2], 0, 1e-6);
    // Looking along -x with z up: +y is the right edge, +z the top (aspect 1/2).
    vec3f corner = mat4_transform_point(pv, {0, 200, 100});
    EXPECT_NEAR(corner[0], 1, 1e-5);
    EXPECT_NEAR(corner[1], 1, 1e-5);
    vec3f near = mat4_transform_point(pv, {100, 0, 0});
    EXPECT_NEAR(near[2], -1, 1e-5);
    expect_identity(mat4_mul(mat4_mul(r.view_inv, r.proj_inv), pv), 1e-5);
}

// A record that holds the camera of other arguments gets the camera of the new ones, bit for bit
// what a fresh record gets.
TEST(CanvasView, CameraFollowsEveryArgument)
{
    struct Args {
        const char* name;
        double s;
        vec3d up, rgt;
        int w, h;
    };
    const vec3d up{0, 0.6, 0.8}, rgt{1, 0, 0};
    const double up_z = std::nextafter(0.8f, 2.0f);
    const Args base{"same arguments", 200, up, rgt, 800, 400};
    const Args cases[] = {
        base,
        {"half-width", 150, up, rgt, 800, 400},
        {"half-width by one float ulp", std::nextafter(200.0f, 1e9f), up, rgt, 800, 400},
        {"up", 200, {0, 0.8, 0.6}, rgt, 800, 400},
        {"up by one float ulp", 200, {0, 0.6, up_z}, rgt, 800, 400},
        {"rgt", 200, up, {0.6, 0, 0.8}, 800, 400},
        {"render width", 200, up, rgt, 801, 400},
        {"render height", 200, up, rgt, 800, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewRecord kept, fresh;
        camera_of_view(base.s, base.up, base.rgt, base.w, base.h, kept);
        camera_of_view(c.s, c.up, c.rgt, c.w, c.h, kept);
        camera_of_view(c.s, c.up, c.rgt, c.w, c.h, fresh);
        for (auto m :
             {&ViewRecord::view, &ViewRecord::view_inv, &ViewRecord::proj, &ViewRecord::proj_inv})
            EXPECT_EQ(std::memcmp(&(kept.*m), &(fresh.*m), sizeof(mat4)), 0);
    }
}

TEST(CanvasView, OrbitFollowsThePointer)
{
    ViewRecord r;
    camera_of_view(100, {0, 0, 1}, {1, 0, 0}, 400, 400, r);
    const mat4 u = mat4_mul(r.view_inv, r.proj_inv);
    // No movement: theta = 0, up and rgt stay.
    auto [up0, rgt0] = orbit(u, 200, 200, 200, 200, 400, 400, {0, 0, 1}, {1, 0, 0});
    EXPECT_NEAR(up0[2], 1, 1e-6);
    EXPECT_NEAR(rgt0[0], 1, 1e-6);
    // A drag keeps both unit length and orthogonal, and turns rgt about up for a sideways drag.
    auto [up1, rgt1] = orbit(u, 200, 200, 300, 200, 400, 400, {0, 0, 1}, {1, 0, 0});
    auto dot = [](const vec3d& a, const vec3d& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    EXPECT_NEAR(dot(up1, up1), 1, 1e-5);
    EXPECT_NEAR(dot(rgt1, rgt1), 1, 1e-5);
    EXPECT_NEAR(dot(up1, rgt1), 0, 1e-5);
    EXPECT_NEAR(up1[2], 1, 1e-5);
    EXPECT_GT(std::abs(rgt1[1]), 0.05);
}

TEST(CanvasView, OffscreenSizes)
{
    struct Case {
        const char* name;
        int w, h;
        double ratio;
        int k;
        std::optional<std::pair<int, int>> allocated;
        OffscreenSizes want;
        bool reallocate;
    };
    const Case cases[] = {
        {"full HD", 1920, 1080, 1, 0, {}, {1920, 1080, 384, 1984, 1136}, true},
        {"growth inside the slack",
         1980,
         1080,
         1,
         0,
         std::pair{1984, 1136},
         {1980, 1080, 384, 1984, 1136},
         false},
        {"growth beyond it",
         2000,
         1080,
         1,
         0,
         std::pair{1984, 1136},
         {2000, 1080, 384, 2064, 1136},
         true},
        {"shrinking below the slack",
         1800,
         1080,
         1,
         0,
         std::pair{1984, 1136},
         {1800, 1080, 384, 1856, 1136},
         true},
        {"scale factor 1", 1920, 1080, 1, 1, {}, {960, 540, 192, 1024, 592}, true},
        {"scale factor 2", 1200, 900, 1, 2, {}, {400, 300, 86, 464, 352}, true},
        {"ratio 2, long side too short", 1000, 700, 2, 0, {}, {1000, 700, 192, 1056, 752}, true},
        {"small", 300, 200, 1, 0, {}, {300, 200, 96, 352, 256}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool re = false;
        OffscreenSizes o = offscreen_sizes(c.w, c.h, c.ratio, c.k, c.allocated, re);
        EXPECT_EQ(o.render_w, c.want.render_w);
        EXPECT_EQ(o.render_h, c.want.render_h);
        EXPECT_EQ(o.inset, c.want.inset);
        EXPECT_EQ(o.alloc_w, c.want.alloc_w);
        EXPECT_EQ(o.alloc_h, c.want.alloc_h);
        EXPECT_EQ(re, c.reallocate);
    }
}

TEST(CanvasView, Wheel)
{
    EXPECT_DOUBLE_EQ(wheel_zoom(1), 0.96);
    EXPECT_NEAR(wheel_zoom(-3), 1 / (0.96 * 0.96 * 0.96), 1e-12);
    EXPECT_EQ(wheel_slice_step(1, 200), 1);
    EXPECT_EQ(wheel_slice_step(-1, 200), -1);
    EXPECT_EQ(wheel_slice_step(3, 1.5), 2);
    EXPECT_EQ(wheel_slice_step(0, 200), 0);
}

} // namespace
} // namespace vorn::fix
