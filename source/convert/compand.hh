// Companding of 16-bit voxels to the 12-bit codes that WebM cubes store: values up to 1023
// stay, each octave above gets 512 codes. Monotonic; every code is below 4096. The cube readers
// expand the codes again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::convert {

std::uint16_t compand_code(std::uint16_t v) noexcept;
// Rewrites n voxels in place as their codes.
void compand_12(std::uint16_t* voxels, std::size_t n) noexcept;

} // namespace vorn::convert
