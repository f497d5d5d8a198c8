// Trees for the tests of vorn-brief, built in memory as the loader leaves them.
#pragma once

#include "brief/arbor.hh"

#include <array>
#include <vector>

namespace vorn::test {

// Rows of (x, y, z, parent index); ids 1, 2, ... in row order.
inline brief::ArborData arbor_of(const std::vector<std::array<double, 4>>& rows)
{
    brief::ArborData a;
    for (std::size_t i = 0; i < rows.size(); i++) {
        swc_node n;
        n.id = static_cast<std::int64_t>(i + 1);
        n.type = 3;
        n.pos = {rows[i][0], rows[i][1], rows[i][2]};
        n.radius = 1;
        n.par_id = static_cast<std::int64_t>(rows[i][3]);
        a.id_index.emplace(n.id, i);
        a.nodes.push_back(n);
    }
    return a;
}

} // namespace vorn::test
