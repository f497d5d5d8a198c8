// Reading triangle meshes from a small subset of the Wavefront OBJ text format: "v" vertices,
// "vn" normals (the i-th normal belongs to the i-th vertex) and "f" triangles.
#pragma once

#include "show/renderer.hh"

#include <filesystem>
#include <vector>

namespace vorn::show {

struct MeshData {
    std::vector<MeshVertex> vertices;
    std::vector<std::uint32_t> indices; // three per triangle, 0-based
};

// The packed form of a normal: 10-bit two's complement fields, x in bits 20-29, y in 10-19,
// z in 0-9, each the unit normal's component times 511, rounded; a NaN component becomes 0.
std::uint32_t pack_normal(double x, double y, double z) noexcept;

// Throws std::runtime_error: "Failed to open", "Failed to read line", "Unknown line: ",
// "Wrong number of coords: ", "failed to parse double", "failed to parse uint", "Not a number: "
// (a field without digits), "Bad face index: " (0, negative, or past the vertices read so far)
// and "Too few normals: " (faces, but fewer normals than vertices). A vertex with a NaN
// coordinate keeps the word 1 and every triangle that uses it is dropped.
MeshData read_mesh(const std::filesystem::path& path);

} // namespace vorn::show
