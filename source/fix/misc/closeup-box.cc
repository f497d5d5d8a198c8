#include "fix/misc/closeup-box.hh"

namespace vorn::fix {

CubeBox closeup_box(const std::vector<cube_info>& channels, std::uint64_t channel, const cube& c,
                    const std::array<std::uint32_t, 3>& offset)
{
    CubeBox box;
    if (channel == 0 || channel > channels.size() || !c)
        return box;
    // The catalog's reader has computed the inverse of every channel it accepted.
    const affine_xform& x = channels[channel - 1].xform;
    const auto v = c.view();
    box.origin = x.origin;
    box.matrix = x.direction_inv;
    box.offset = offset;
    box.size = {v.width(), v.height(), v.depth()};
    box.valid = true;
    return box;
}

} // namespace vorn::fix
