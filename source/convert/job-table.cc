#include "convert/job-table.hh"

namespace vorn::convert {

const std::array<neighbour_offset, 26> neighbour_offsets = {{
    {-1, -1, -1, false}, {+1, -1, -1, false}, {0, -1, -1, false},  {-1, +1, -1, false},
    {+1, +1, -1, false}, {0, +1, -1, false},  {-1, 0, -1, false},  {+1, 0, -1, false},
    {0, 0, -1, false},   {-1, -1, +1, false}, {+1, -1, +1, false}, {0, -1, +1, false},
    {-1, +1, +1, false}, {-1, 0, +1, false},  {-1, -1, 0, false},  {+1, -1, 0, false},
    {0, -1, 0, false},   {-1, +1, 0, false},  {-1, 0, 0, false},   {+1, +1, +1, true},
    {0, +1, +1, true},   {+1, 0, +1, true},   {0, 0, +1, true},    {+1, +1, 0, true},
    {0, +1, 0, true},    {+1, 0, 0, true},
}};

} // namespace vorn::convert
