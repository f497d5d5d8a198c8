// The camera maths of the editor canvas: column-major 4 x 4 float matrices (look-at and
// orthographic projection with their inverses), the orbit by dragging, the wheel, and the sizes
// of the offscreen images. Plain functions without GL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vorn::fix {

using mat4 = std::array<float, 16>; // column-major: element (row r, column c) at c * 4 + r
using vec3f = std::array<float, 3>;
using vec3d = std::array<double, 3>;

mat4 mat4_identity();
mat4 mat4_mul(const mat4& a, const mat4& b);

// The view matrix looking from eye at centre with up (rows s, u, -f; translation -R eye) and,
// when asked for, its inverse (columns s, u, -f, eye).
void mat4_look_at(const vec3f& eye, const vec3f& centre, const vec3f& up, mat4& out,
                  mat4* out_inverse);

// The orthographic projection of the box and, when asked for, its exact inverse.
void mat4_ortho(float left, float right, float bottom, float top, float near, float far, mat4& out,
                mat4* out_inverse);

// m (x, y, z, 1) divided by the resulting w.
vec3f mat4_transform_point(const mat4& m, const vec3f& p);

// The arguments of camera_of_view, the doubles by their bits: equal keys give the same camera
// to the last bit.
struct CameraKey {
    std::array<std::uint64_t, 7> bits{}; // s, up, rgt
    int render_w{}, render_h{};

    // Inline, without a call of memcmp: a drag step compares two keys.
    friend bool operator==(const CameraKey& a, const CameraKey& b)
    {
        std::uint64_t differ = std::uint64_t(a.render_w ^ b.render_w) | (a.render_h ^ b.render_h);
        for (std::size_t i = 0; i < a.bits.size(); ++i)
            differ |= a.bits[i] ^ b.bits[i];
        return differ == 0;
    }
};

// The cameras of one view: view, inverse view, projection, inverse projection, and the texture
// matrix (a view-centre-relative position in um to the texture coordinates of the view's cube);
// and what camera_of_view last computed the four cameras from.
struct ViewRecord {
    mat4 view{}, view_inv{}, proj{}, proj_inv{}, tex{};
    std::optional<CameraKey> camera;
};

// The orthographic camera of a view of half-width s (um) around the view centre: the eye at
// s rgt, the visible depth slab s thick around the centre. A record whose camera was computed
// from the same arguments is left as it is: a drag step computes the cameras of the new
// direction, and the direction's state callbacks ask for them again.
void camera_of_view(double s, const vec3d& up, const vec3d& rgt, int render_w, int render_h,
                    ViewRecord& out);

// The orbit: the pixels' rays through U (inverse view x inverse projection of the view at the
// press), widget size w0 x h0, and the press state; gives the new up and rgt.
std::pair<vec3d, vec3d> orbit(const mat4& u, int x0, int y0, int x1, int y1, int w0, int h0,
                              const vec3f& up, const vec3f& rgt);

// The offscreen sizes for a widget of w x h pixels at device pixel ratio r and scale factor k.
struct OffscreenSizes {
    int render_w{}, render_h{}; // w', h'
    int inset{};                // g'
    int alloc_w{}, alloc_h{};   // W, H
};

// Inset side g in pixels before the scale factor.
int inset_side(int w, int h, double ratio);

// Render size, inset and allocation; the current allocation (when there is one) is kept while
// it lies within [w', w' + 128] x [h', h' + 128]. `reallocate` tells whether it changed.
OffscreenSizes offscreen_sizes(int w, int h, double ratio, int k,
                               std::optional<std::pair<int, int>> allocated, bool& reallocate);

// The allocation for a render size: w' + 64 rounded down to a multiple of 16, h' likewise.
inline int allocation_of(int render)
{
    return (render + 64) / 16 * 16;
}

// The wheel: the zoom factor of n notches (forward zooms in), and the slice step of n notches
// at scale s (at least one slice either way).
double wheel_zoom(double notches);
double wheel_slice_step(double notches, double s);

} // namespace vorn::fix
