// A segment between two node positions, the unit of a commit's geometry. A segment whose two
// positions are equal stands for a single node.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn {

struct segment {
    std::array<std::int32_t, 3> p0{}; // start, fixed point
    std::array<std::int32_t, 3> p1{}; // end, fixed point

    friend bool operator==(const segment&, const segment&) = default;
};

struct segment_hash {
    std::size_t operator()(const segment& s) const noexcept
    {
        auto widen = [](std::int32_t v) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
        };
        std::uint64_t end = widen(s.p1[0] ^ s.p1[1] ^ s.p1[2]);
        std::uint64_t start = widen(s.p0[0] ^ s.p0[1] ^ s.p0[2]);
        return static_cast<std::size_t>(end ^ (start >> 8));
    }
};

} // namespace vorn
