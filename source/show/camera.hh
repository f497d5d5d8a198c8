// The camera's matrix helpers and the mouse gesture state of the canvas.
#pragma once

#include <array>

namespace vorn::show {

using vec3 = std::array<double, 3>;
using mat4 = std::array<double, 16>; // column-major, as GL takes them
using mat4f = std::array<float, 16>;

mat4 mat_mul(const mat4& a, const mat4& b) noexcept;
mat4 to_double(const mat4f& m) noexcept;
mat4f to_float(const mat4& m) noexcept;
// a × (x, y, z, 1), divided by the resulting w.
vec3 unproject(const mat4& a, double x, double y, double z) noexcept;

// The view matrix of an eye at eye looking at target with the up vector, and its inverse.
void look_at(const vec3& eye, const vec3& target, const vec3& up, mat4f& view,
             mat4f* inverse) noexcept;

// Gesture modes of the canvas.
enum class Gesture : int { idle = 0, menu, recentre, rotate, pan, zoom, fit, wait };

struct MouseState {
    Gesture mode = Gesture::idle;
    int button = 0;
    int press_cnt = 0; // buttons held during the gesture; never below 0
    double x0 = 0, y0 = 0;
    // What the press saved for the drag.
    double dist = 0;
    vec3 dir{}, up{}, center{};
    mat4 clip_to_world{};
};

} // namespace vorn::show
