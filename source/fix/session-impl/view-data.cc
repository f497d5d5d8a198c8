/*
 * Derives view parameters from a volume's sizes and voxel-to-world transform: a bounding sphere,
 * zoom and slice limits, and a texture matrix. The functions keep no state; the zoom bounds
 * computed here feed clamp_scale.
 */
#include "fix/session-impl/view-data.hh"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::fix {

VolumeSphere volume_sphere(const cube_info& c)
{
    VolumeSphere s;
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        // Component i of the box diagonal, summed over the three voxel axes; unit axes with sizes
        // 100, 200, 200 give radius 150.
        double e = 0;
        for (int j = 0; j < 3; ++j)
            e += c.sizes[std::size_t(j)] * c.xform.direction[std::size_t(3 * j + i)];
        s.centre[std::size_t(i)] = c.xform.origin[std::size_t(i)] + 0.5 * e;
        sum += e * e;
    }
    s.radius = 0.5 * std::sqrt(sum);
    return s;
}

namespace {

ZoomBounds bounds(const cube_info& c, const std::array<std::uint32_t, 3>& size, double k)
{
    ZoomBounds b{std::numeric_limits<double>::infinity(), 0};
    for (std::size_t i = 0; i < 3; ++i) {
        b.voxel = std::min(b.voxel, c.xform.resolution[i]);
        b.extent = std::max(b.extent, k * size[i] * c.xform.resolution[i]);
    }
    return b;
}

} // namespace

ZoomBounds closeup_zoom_bounds(const cube_info& c)
{
    return bounds(c, c.cube_sizes, 3);
}

ZoomBounds global_zoom_bounds(const cube_info& c)
{
    return bounds(c, c.sizes, 1);
}

double clamp_scale(double scale, const ZoomBounds& b)
{
    // Voxel 4 and extent 1000 keep the scale within 80 to 3000.
    if (scale > 3 * b.extent)
        return 3 * b.extent;
    if (scale < 20 * b.voxel)
        return 20 * b.voxel;
    return scale;
}

int clamp_slice(int offset, std::uint32_t slices)
{
    // In 64 bits -n cannot wrap as it would unsigned; the result lies between 0 and offset, so it
    // fits an int.
    const auto n = static_cast<std::int64_t>(slices);
    return static_cast<int>(std::clamp<std::int64_t>(offset, -n, n));
}

mat4 cube_texture_xform(const vec3d& centre, const cube_info& c,
                        const std::array<std::uint32_t, 3>& dims,
                        const std::array<std::uint32_t, 3>& offset)
{
    vec3d v{};
    for (std::size_t j = 0; j < 3; ++j)
        v[j] = centre[j] - c.xform.origin[j];
    // Voxel coordinate a of a world offset d: sum over j of direction_inv[3 j + a] d[j].
    const auto& w = c.xform.direction_inv;
    mat4 m{};
    for (std::size_t i = 0; i < 3; ++i) {
        // Avoids dividing by zero for an empty dimension.
        const double n = dims[i] == 0 ? 1 : double(dims[i]);
        double t = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            m[j * 4 + i] = float(w[3 * j + i] / n);
            t += w[3 * j + i] * v[j];
        }
        // Translation sits in the last column (column-major); with offset 64 and dims 128, voxel
        // 96 maps to 0.25.
        m[12 + i] = float((t - offset[i]) / n);
    }
    m[15] = 1;
    return m;
}

} // namespace vorn::fix
