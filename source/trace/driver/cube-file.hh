// Offline tracing of one cube file: the tracing step over the whole file with an empty model,
// and the nodes it finds written as SWC in the file's voxel coordinates.
#pragma once

#include <array>
#include <string>

namespace vorn::trace {

// 0 when the SWC file was written; every failure is a std::runtime_error ("Cannot open file: ",
// "Cannot open image: ", "Voxel type not supported", "Failed to save file: ").
int trace_cube_file(const std::string& params, const std::array<double, 3>& resolution,
                    const std::string& cube_path, const std::string& swc_path);

} // namespace vorn::trace
