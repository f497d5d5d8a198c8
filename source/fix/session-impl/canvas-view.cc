/*
 * Builds the cameras of a view and turns input into new view directions and image sizes.
 * camera_of_view chains the look-at and orthographic matrices into the caller's ViewRecord, and
 * skips the work when the record's key shows the same arguments. orbit goes the other way: it
 * takes two pixels back through an inverse matrix and turns up and rgt by the angle between them.
 * The functions keep no state of their own; what lasts between calls is in the record or the
 * allocation passed in.
 */
#include "fix/session-impl/canvas-view.hh"

#include "vorn/vec3.hh"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn::fix {
namespace {

vec3d to_d(const vec3f& a)
{
    return {a[0], a[1], a[2]};
}

// Row 1, column 3 is element 3 * 4 + 1 = 13, so a translation sits in elements 12 to 14.
float& at(mat4& m, int r, int c)
{
    return m[std::size_t(c * 4 + r)];
}
float at(const mat4& m, int r, int c)
{
    return m[std::size_t(c * 4 + r)];
}

} // namespace

mat4 mat4_identity()
{
    mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1;
    return m;
}

// Sums in double and rounds once per element.
mat4 mat4_mul(const mat4& a, const mat4& b)
{
    mat4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double s = 0;
            for (int k = 0; k < 4; ++k)
                s += double(at(a, r, k)) * at(b, k, c);
            at(out, r, c) = float(s);
        }
    return out;
}

void mat4_look_at(const vec3f& eye, const vec3f& centre, const vec3f& up, mat4& out,
                  mat4* out_inverse)
{
    const vec3d e = to_d(eye);
    // eye must differ from centre and up must not be parallel to the view direction, or there is
    // nothing to normalise.
    const vec3d f = normalized({centre[0] - e[0], centre[1] - e[1], centre[2] - e[2]});
    const vec3d s = normalized(cross(f, to_d(up)));
    // Already of unit length, as s and f are perpendicular unit vectors; up itself need not be
    // perpendicular to f.
    const vec3d u = cross(s, f);
    out = mat4_identity();
    for (int c = 0; c < 3; ++c) {
        at(out, 0, c) = float(s[std::size_t(c)]);
        at(out, 1, c) = float(u[std::size_t(c)]);
        at(out, 2, c) = float(-f[std::size_t(c)]);
    }
    at(out, 0, 3) = float(-dot(s, e));
    at(out, 1, 3) = float(-dot(u, e));
    // Positive because row 2 holds -f. With the eye at (0, 0, 5) looking at the origin, f is (0,
    // 0, -1) and this is -5: the centre lies 5 in front of the camera.
    at(out, 2, 3) = float(dot(f, e));
    if (out_inverse) {
        mat4& inv = *out_inverse;
        inv = mat4_identity();
        // The inverse of a rotation is its transpose, so the axes become columns and no general
        // inversion is needed.
        for (int r = 0; r < 3; ++r) {
            at(inv, r, 0) = float(s[std::size_t(r)]);
            at(inv, r, 1) = float(u[std::size_t(r)]);
            at(inv, r, 2) = float(-f[std::size_t(r)]);
            at(inv, r, 3) = float(e[std::size_t(r)]);
        }
    }
}

void mat4_ortho(float left, float right, float bottom, float top, float near, float far, mat4& out,
                mat4* out_inverse)
{
    // Each pair of bounds must differ, as the extents are divisors. For near 1 and far 3, z = -1
    // maps to -1 and z = -3 to 1.
    const double w = double(right) - left, h = double(top) - bottom, d = double(far) - near;
    out = mat4_identity();
    at(out, 0, 0) = float(2 / w);
    at(out, 1, 1) = float(2 / h);
    at(out, 2, 2) = float(-2 / d);
    at(out, 0, 3) = float(-(double(right) + left) / w);
    at(out, 1, 3) = float(-(double(top) + bottom) / h);
    at(out, 2, 3) = float(-(double(far) + near) / d);
    if (out_inverse) {
        mat4& inv = *out_inverse;
        inv = mat4_identity();
        at(inv, 0, 0) = float(w / 2);
        at(inv, 1, 1) = float(h / 2);
        at(inv, 2, 2) = float(-d / 2);
        at(inv, 0, 3) = float((double(right) + left) / 2);
        at(inv, 1, 3) = float((double(top) + bottom) / 2);
        at(inv, 2, 3) = float(-(double(far) + near) / 2);
    }
}

vec3f mat4_transform_point(const mat4& m, const vec3f& p)
{
    double v[4];
    for (int r = 0; r < 4; ++r)
        v[r] = double(at(m, r, 0)) * p[0] + double(at(m, r, 1)) * p[1] +
               double(at(m, r, 2)) * p[2] + at(m, r, 3);
    return {float(v[0] / v[3]), float(v[1] / v[3]), float(v[2] / v[3])};
}

void camera_of_view(double s, const vec3d& up, const vec3d& rgt, int render_w, int render_h,
                    ViewRecord& out)
{
    const CameraKey key{{std::bit_cast<std::uint64_t>(s), std::bit_cast<std::uint64_t>(up[0]),
                         std::bit_cast<std::uint64_t>(up[1]), std::bit_cast<std::uint64_t>(up[2]),
                         std::bit_cast<std::uint64_t>(rgt[0]), std::bit_cast<std::uint64_t>(rgt[1]),
                         std::bit_cast<std::uint64_t>(rgt[2])},
                        render_w,
                        render_h};
    // An empty camera never equals a key, so a fresh record is always computed. Comparing bits
    // makes 0.0 and -0.0 count as different, which costs only a recomputation.
    if (out.camera == key)
        return;
    out.camera = key;
    const vec3f upf{float(up[0]), float(up[1]), float(up[2])};
    const vec3f eye{float(s * float(rgt[0])), float(s * float(rgt[1])), float(s * float(rgt[2]))};
    mat4_look_at(eye, {0, 0, 0}, upf, out.view, &out.view_inv);
    // At 800 x 600 and s = 10 the box is 10 to each side, 7.5 up and down, and 5 to 15 deep.
    const double aspect = render_w > 0 ? double(render_h) / render_w : 1.0;
    mat4_ortho(float(-s), float(s), float(-s * aspect), float(s * aspect), float(0.5 * s),
               float(1.5 * s), out.proj, &out.proj_inv);
}

std::pair<vec3d, vec3d> orbit(const mat4& u, int x0, int y0, int x1, int y1, int w0, int h0,
                              const vec3f& up, const vec3f& rgt)
{
    auto ray = [&](int x, int y) {
        // Takes the pixel's centre and flips y, since widget rows run downwards: in a 100 x 100
        // widget pixel (0, 0) becomes (-0.99, 0.99) on the near plane.
        vec3f ndc{float((2.0 * x + 1) / w0 - 1), float(1 - (2.0 * y + 1) / h0), -1.0f};
        return normalized(to_d(mat4_transform_point(u, ndc)));
    };
    const vec3d a = ray(x0, y0), b = ray(x1, y1);
    vec3d axis = cross(a, b);
    // Nearly equal rays give no usable axis. The nudge outweighs a vector this short, so it cannot
    // cancel to zero.
    if (dot(axis, axis) < 1e-7)
        axis[0] += 0.001;
    axis = normalized(axis);
    // Rounding can push the dot product just past 1, where acos would return NaN.
    const double theta = std::acos(std::clamp(dot(a, b), -1.0, 1.0));
    // Rodrigues' rotation by -theta about axis: it carries b onto a.
    const double c = std::cos(-theta), s = std::sin(-theta);
    auto rotate = [&](const vec3f& vf) {
        const vec3d v = to_d(vf);
        const vec3d k = axis;
        const vec3d kv = cross(k, v);
        const double kd = dot(k, v) * (1 - c);
        return vec3d{v[0] * c + kv[0] * s + k[0] * kd, v[1] * c + kv[1] * s + k[1] * kd,
                     v[2] * c + kv[2] * s + k[2] * kd};
    };
    return {rotate(up), rotate(rgt)};
}

int inset_side(int w, int h, double ratio)
{
    const double short_side = std::min(w, h) / ratio, long_side = std::max(w, h) / ratio;
    struct Row {
        double s, l;
        int g;
    };
    static constexpr Row rows[] = {
        {1050, 1536, 384}, {700, 1024, 256}, {520, 768, 192}, {350, 512, 128}};
    // The first match wins, so the rows must stay sorted from largest to smallest. 1600 x 1200 at
    // ratio 2 counts as 800 x 600, matches the 520 x 768 row and gives 192 * 2 = 384.
    for (const Row& r : rows)
        if (short_side >= r.s && long_side >= r.l)
            return int(r.g * ratio);
    return int(96 * ratio);
}

OffscreenSizes offscreen_sizes(int w, int h, double ratio, int k,
                               std::optional<std::pair<int, int>> allocated, bool& reallocate)
{
    OffscreenSizes o;
    // Divides rounding up, so no pixel column is lost: w = 1001 with k = 1 gives 501.
    o.render_w = (w + k) / (k + 1);
    o.render_h = (h + k) / (k + 1);
    o.inset = (inset_side(w, h, ratio) + k) / (k + 1);
    // Small resizes keep the images. Width 1000 allocates 1056, which then serves widths 928 to
    // 1056.
    if (allocated && allocated->first >= o.render_w && allocated->first <= o.render_w + 128 &&
        allocated->second >= o.render_h && allocated->second <= o.render_h + 128) {
        o.alloc_w = allocated->first;
        o.alloc_h = allocated->second;
        reallocate = false;
        return o;
    }
    o.alloc_w = allocation_of(o.render_w);
    o.alloc_h = allocation_of(o.render_h);
    reallocate = true;
    return o;
}

double wheel_zoom(double notches)
{
    // Negative notches give the reciprocal, so equal turns forward and back cancel.
    return std::pow(0.96, notches);
}

double wheel_slice_step(double notches, double s)
{
    // s must not be zero. One notch at s = 4 gives 0.25 and is raised to 1; zero notches stay
    // zero.
    double step = notches / s;
    if (step > 0 && step < 1)
        step = 1;
    else if (step < 0 && step > -1)
        step = -1;
    return step;
}

} // namespace vorn::fix
