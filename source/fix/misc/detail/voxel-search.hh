// The parts of the path search that read only the image cube: the cube's geometry in model space
// and the bidirectional search between two seed lists.
#pragma once

#include "vorn/catalog.hh"
#include "vorn/cube.hh"
#include "vorn/node-attr.hh"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::fix::path_PRIV {

// The voxel index of a position outside the cube.
inline constexpr std::uint64_t no_voxel = ~std::uint64_t{0};

// One voxel from which a side of the search starts. Tag 0 stands for the position itself, tag
// k + 1 for point k of the position's edge.
struct seed {
    std::uint64_t voxel{};
    std::uint32_t tag{};
};

// The cube as the search sees it: voxel type and sizes, the row stride in voxels, and the model
// position of the corner of voxel (0, 0, 0) with the channel's matrices.
struct cube_geometry {
    cube_type type{};
    const char* data{};
    std::uint32_t width{}, height{}, depth{};
    std::uint64_t row{}; // row stride in voxels
    std::array<double, 3> origin{};
    std::array<double, 9> direction{};
    std::array<double, 9> direction_inv{};
    std::array<double, 3> step{}; // voxel size along x, y and z

    // The cube must hold a cube of a type with a voxel size.
    cube_geometry(const cube& c, const affine_xform& xform,
                  const std::array<std::uint32_t, 3>& offset);

    // The voxel index of a model position, or no_voxel when it lies outside (or is not finite).
    std::uint64_t voxel_of(const std::array<double, 3>& p) const;
    std::uint64_t voxel_of(const node_attr& a) const
    {
        return voxel_of(std::array<double, 3>{a.x(), a.y(), a.z()});
    }
    // The model position of the centre of a voxel.
    std::array<double, 3> centre(std::uint64_t index) const;
};

// A found voxel path: voxel centres from the start side to the end side, misc 0, and the
// markers (~tag) of the seeds at which it begins and ends.
struct voxel_path {
    std::vector<node_attr> points;
    std::int64_t start_marker{};
    std::int64_t end_marker{};
};

// The search between the two seed lists (every seed inside the cube, no voxel on both sides),
// over an unsigned 8-bit or 16-bit cube. Nothing when no path is found: the heap ran empty, the
// cancel byte was set, or the expansion limit was passed.
std::optional<voxel_path> search_voxels(const cube_geometry& g, const std::array<double, 2>& window,
                                        const std::vector<seed>& start,
                                        const std::vector<seed>& end,
                                        const std::atomic<std::uint8_t>* cancel);

// The expansion counter above which a search gives up.
inline constexpr std::uint64_t max_expansions = 500000;

} // namespace vorn::fix::path_PRIV
