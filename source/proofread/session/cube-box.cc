/*
 * Maps all eight corners of a voxel box and folds them into running minima and maxima, so rotated
 * or flipped axes still give an ordered box.
 */
#include "proofread/session/cube-box.hh"

#include <algorithm>
#include <limits>

namespace vorn::proofread {

std::array<double, 6> world_box(const affine_xform& xform, const std::array<std::uint32_t, 6>& v)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::array<double, 6> box{inf, inf, inf, -inf, -inf, -inf};
    for (int corner = 0; corner < 8; ++corner) {
        // Bit k of corner picks the high end of axis k: corner 5, binary 101, gives v[3], v[1],
        // v[5].
        const double p[3] = {static_cast<double>(v[corner & 1 ? 3 : 0]),
                             static_cast<double>(v[corner & 2 ? 4 : 1]),
                             static_cast<double>(v[corner & 4 ? 5 : 2])};
        for (int a = 0; a < 3; ++a) {
            double w = xform.origin[a];
            for (int k = 0; k < 3; ++k)
                w += p[k] * xform.direction[3 * k + a];
            box[a] = std::min(box[a], w);
            box[3 + a] = std::max(box[3 + a], w);
        }
    }
    return box;
}

} // namespace vorn::proofread
