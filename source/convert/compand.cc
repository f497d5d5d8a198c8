#include "convert/compand.hh"

#include "vorn/assert.hh"

#include <bit>

namespace vorn::convert {

std::uint16_t compand_code(std::uint16_t v) noexcept
{
    if (v <= 1023)
        return v;
    // The smallest shift of at least 1 that brings v down to 10 bits.
    unsigned s = static_cast<unsigned>(std::bit_width(static_cast<unsigned>(v))) - 10;
    unsigned code = ((s + 1) << 9) | ((static_cast<unsigned>(v) >> s) & 0x1ff);
    // clang-format off
    vorn_assert(code<0x1000);
    // clang-format on
    return static_cast<std::uint16_t>(code);
}

// The same mapping without a branch or a variable shift, so that the loop vectorises: a value
// v of at least 1024 is exact as a float, whose exponent field E = floor(log2 v) + 127 and top
// 9 mantissa bits m give the code as (E - 135) × 512 + m, that is the float's bits shifted right
// by 14 minus 135 × 512.
void compand_12(std::uint16_t* voxels, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v = voxels[i];
        auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<std::int32_t>(v)));
        std::uint32_t code = (bits >> 14) - (135u << 9);
        std::uint32_t big = 0u - static_cast<std::uint32_t>(v >= 1024); // all ones or zero
        voxels[i] = static_cast<std::uint16_t>(v ^ ((v ^ code) & big));
    }
}

} // namespace vorn::convert
