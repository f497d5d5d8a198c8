/*
 * Inverts the 3×3 direction matrix of an affine_xform through its cofactors, leaving the stored
 * inverse untouched when the determinant is unusable.
 */
#include "vorn/catalog.hh"

#include <cmath>

namespace vorn {

bool affine_xform::update_direction_inv() const
{
    const auto& d = direction;
    double det = d[0] * (d[4] * d[8] - d[5] * d[7]) + d[3] * (d[7] * d[2] - d[8] * d[1]) +
                 d[6] * (d[5] * d[1] - d[4] * d[2]);
    // The negated comparison also refuses a NaN determinant, since comparing NaN yields false.
    if (!(std::fabs(det) >= 1e-12))
        return false;
    double r = 1 / det;
    // Refuses determinants beyond about 1e12, including infinity, where r is 0.
    if (!(std::fabs(r) >= 1e-12))
        return false;
    direction_inv = {(d[4] * d[8] - d[5] * d[7]) * r, (d[7] * d[2] - d[8] * d[1]) * r,
                     (d[5] * d[1] - d[4] * d[2]) * r, (d[6] * d[5] - d[3] * d[8]) * r,
                     (d[0] * d[8] - d[6] * d[2]) * r, (d[2] * d[3] - d[0] * d[5]) * r,
                     (d[3] * d[7] - d[6] * d[4]) * r, (d[1] * d[6] - d[0] * d[7]) * r,
                     (d[0] * d[4] - d[1] * d[3]) * r};
    return true;
}

} // namespace vorn
