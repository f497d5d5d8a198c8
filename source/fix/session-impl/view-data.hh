// The view data that the editor's state callbacks derive from a channel's catalog entry and its
// loaded cube: the close-up volume's centre and radius, the zoom bounds, the scale and slice
// clamps, and the texture transforms that map a point near the view centre into a cube.
#pragma once

#include "fix/session-impl/canvas-view.hh"
#include "vorn/catalog.hh"

#include <array>
#include <cstdint>

namespace vorn::fix {

// The smallest voxel size and the largest extent (um) that a view's zoom may reach.
struct ZoomBounds {
    double voxel{};
    double extent{};
};

// The close-up channel's volume: its centre (origin + D s / 2) and half its diagonal.
struct VolumeSphere {
    vec3d centre{};
    double radius{};
};
VolumeSphere volume_sphere(const cube_info& c);

// The close-up view reaches from the smallest voxel to three cubes; the global view from the
// smallest voxel to the whole volume.
ZoomBounds closeup_zoom_bounds(const cube_info& c);
ZoomBounds global_zoom_bounds(const cube_info& c);

// A scale above three times the largest extent becomes that bound; otherwise one below twenty
// times the smallest voxel becomes that bound.
double clamp_scale(double scale, const ZoomBounds& b);

// The slice offset within [-slices, slices].
int clamp_slice(int offset, std::uint32_t slices);

// The column-major matrix that maps a point given relative to `centre` (um) to the normalised
// texture coordinates of a cube of `dims` voxels whose first voxel lies at `offset` within the
// channel's volume: the volume's voxel corners offset and offset + dims map to 0 and 1.
mat4 cube_texture_xform(const vec3d& centre, const cube_info& c,
                        const std::array<std::uint32_t, 3>& dims,
                        const std::array<std::uint32_t, 3>& offset);

} // namespace vorn::fix
