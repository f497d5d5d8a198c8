// The place that both interactive clients keep as their current and target position.
#pragma once

#include <cstdint>

namespace vorn::fix {

// On an edge: `edge` and `index` = point index x 128 plus a 7-bit fraction of the way to the next
// point. With `edge` 0: `index` is the node id of a vertex, or 0 for a free point in space.
// x, y, z are fixed point (1/1024 um) as in vorn::node_attr; `set` is non-zero when the position
// holds a place. The empty position has every field 0.
struct Position {
    std::uint32_t edge{};
    std::uint32_t index{};
    std::int32_t x{};
    std::int32_t y{};
    std::int32_t z{};
    std::uint32_t set{};

    friend constexpr bool operator==(const Position&, const Position&) = default;
};

} // namespace vorn::fix
