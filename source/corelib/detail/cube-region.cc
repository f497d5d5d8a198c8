// Region geometry of the cube builder.
#include "vorn/detail/cube-region.hh"

#include <cmath>
#include <stdexcept>

namespace vorn::cube_region_PRIV {

// Places a block of 2 or 3 cubes per axis around a position, aligned to the cube grid. No value
// means that no region applies or that the current one should stay.
std::optional<region> region_around(const cube_info& info, const std::array<double, 3>& pos,
                                    bool wide, const std::array<std::uint32_t, 3>* cur_offset,
                                    bool clip)
{
    const std::uint32_t n = wide ? 3 : 2;
    for (int i = 0; i < 3; ++i)
        if (info.cube_sizes[i] == 0)
            return std::nullopt;
    std::array<double, 3> v{};
    const auto& inv = info.xform.direction_inv;
    // Turns the position into voxel coordinates; the index 3 * j + i reads the inverse matrix
    // column by column.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            v[i] += inv[3 * j + i] * (pos[j] - info.xform.origin[j]);
    // A position far outside any volume (or not a number) gives no region.
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(v[i]) < 1e12))
            return std::nullopt;

    if (cur_offset) {
        bool inside = true;
        for (int i = 0; i < 3; ++i) {
            // t is 0 at the centre of the current region and 1 at its border. With cubes of 128
            // and n = 2 at offset 0, the region stays for v from about 49 to 207, so small moves
            // do not make it flip back and forth.
            double t = std::fabs(
                2 * (v[i] - (*cur_offset)[i]) / (static_cast<double>(info.cube_sizes[i]) * n) - 1);
            if (!(t < 0.618))
                inside = false;
        }
        if (inside)
            return std::nullopt;
    }

    region r;
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t c = info.cube_sizes[i];
        const std::uint32_t S = info.sizes[i];
        // The grid corner that best centres the block: v = 300, c = 128, n = 2 gives lround(1.34)
        // = 1, so b = 128.
        std::int64_t b = std::lround((2 * v[i] / c - n) * 0.5) * std::int64_t{c};
        std::uint32_t count = n;
        if (clip) {
            if (b <= -(std::int64_t{c} * n))
                return std::nullopt;
            if (b < 0) {
                // Cubes before the volume are cut off: b = -128 with n = 3 leaves 2 cubes from 0.
                count = n - static_cast<std::uint32_t>(-b) / c;
                b = 0;
            } else if (b >= S) {
                return std::nullopt;
            }
            // Cubes from b to the volume's end, rounded up.
            std::uint32_t J = static_cast<std::uint32_t>((std::uint64_t{c} + S - 1 - b) / c);
            if (J < count)
                count = J;
        } else {
            if (b < 0)
                b = 0;
            else if (b >= S)
                b = S - S % c;
            std::uint32_t ub = static_cast<std::uint32_t>(b);
            std::uint32_t J = static_cast<std::uint32_t>((std::uint64_t{c} + S - 1 - ub) / c);
            if (J < n) {
                // Without clipping the block is moved back rather than cut. For S = 300, c = 128,
                // n = 2 and b = 256, J is 1, so k = 1 moves the start to 128 and count is 2.
                std::uint32_t k = std::min(ub / c, n - J);
                count = J + k;
                ub -= c * k;
            }
            b = ub;
        }
        r.offset[i] = static_cast<std::uint32_t>(b);
        r.counts[i] = count;
    }
    if (cur_offset && *cur_offset == r.offset)
        return std::nullopt;
    return r;
}

// Keeps the given offset and only drops cubes that start at or past the end. Offset 128, cube 128,
// size 300 and n = 3 try starts 384, then 256, and leave 2 cubes.
region region_at(const cube_info& info, const std::array<std::uint32_t, 3>& offset, bool wide)
{
    const std::uint32_t n = wide ? 3 : 2;
    region r;
    r.offset = offset;
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t c = info.cube_sizes[i];
        if (c == 0)
            throw std::invalid_argument("cube_builder: the entry's cube size is 0");
        std::uint32_t count = n;
        // 64 bits, because the start of the last cube can exceed the 32-bit range.
        std::uint64_t p = offset[i] + (n - 1) * c;
        while (count > 0 && p >= info.sizes[i]) {
            p -= c;
            --count;
        }
        r.counts[i] = count;
    }
    return r;
}

} // namespace vorn::cube_region_PRIV
