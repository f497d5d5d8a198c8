// The catalog: a small text file that lists the image channels (single files or series of cube
// files named by a pattern) and meshes of one repository. The format is described in
// docs/formats/catalog.md.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Maps voxel indices to world coordinates: world = origin + x·direction[0..2] +
// y·direction[3..5] + z·direction[6..8].
struct affine_xform {
    std::array<double, 3> origin{0, 0, 0};
    std::array<double, 9> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};
    mutable std::array<double, 9> direction_inv{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> resolution{1, 1, 1};

    // Computes direction_inv and returns true; returns false and leaves it unchanged when the
    // direction matrix is (nearly) singular or its determinant is absurdly large.
    bool update_direction_inv() const;

    // Sets each resolution to the length of its direction vector.
    void update_resolution()
    {
        for (int i = 0; i < 3; ++i)
            resolution[i] =
                std::hypot(direction[3 * i], direction[3 * i + 1], direction[3 * i + 2]);
    }
};

// One image channel: a single file (is_pattern false) or a series of cube files.
struct cube_info {
    std::array<std::uint32_t, 3> sizes{0, 0, 0};
    std::array<std::uint32_t, 3> cube_sizes{0, 0, 0};
    affine_xform xform;
    std::array<double, 2> range{0, 0};
    std::string name;
    std::string location;
    bool is_pattern = false;
};

// One mesh: a Wavefront .obj file with its colour (components 0 to 255) and transform.
struct mesh_info {
    std::array<std::int32_t, 4> color{0, 0, 0, 0};
    affine_xform xform;
    std::string name;
    std::string location;
};

// Parses a catalog and appends its entries. `url` is the catalog's own URL or path; relative
// locations are resolved against its directory. A catalog read over the network (an http or
// https URL) may name only relative locations without ".." and absolute URLs of its own origin.
// Throws std::runtime_error with the message of the first fault; on failure the vectors hold
// exactly what they held before.
void parse_catalog(std::istream& in, std::vector<cube_info>& cubes, std::vector<mesh_info>& meshes,
                   std::string_view url);

// Fills a cube file pattern such as "webm/z<08u$z>/y<08u$y>.x<08u$x>.webm" with a voxel offset
// (x, y, z). Throws std::runtime_error on a malformed pattern.
std::string pattern_subst(const std::string& pattern, std::array<std::uint32_t, 3> offset);

} // namespace vorn
