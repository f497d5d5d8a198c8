// Small vector arithmetic on three doubles, for the camera and picking code of the programs
// that draw.
#pragma once

#include <array>
#include <cmath>

namespace vorn {

using vec3d = std::array<double, 3>;

inline vec3d sub(const vec3d& a, const vec3d& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

inline vec3d cross(const vec3d& a, const vec3d& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline double dot(const vec3d& a, const vec3d& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// a scaled to length 1; a zero vector stays as it is.
inline vec3d normalized(const vec3d& a)
{
    double l = std::sqrt(dot(a, a));
    return l > 0 ? vec3d{a[0] / l, a[1] / l, a[2] / l} : a;
}

} // namespace vorn
