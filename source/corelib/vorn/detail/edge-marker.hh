// The fixed text that canonical add_edge_ payloads carry in the lowest bits of the coordinates
// of their interior nodes, two bits per node. The same in every build and every program.
#pragma once

#include <array>

namespace vorn::model_PRIV {

inline constexpr std::array<char, 8> edge_marker{'V', 'o', 'r', 'n', 'E', 'd', 'g', 'e'};

} // namespace vorn::model_PRIV
