/*
 * Converts positions and radii between doubles and integer codes, and prints links and attributes.
 * A position is a signed count of 1/1024 steps, with special codes for the infinities and NaN. A
 * radius is a small unsigned float in bits 5-15 of a word. Encoder and decoder of each pair share
 * one layout, so they must change together.
 */
#include "vorn/node-attr.hh"

#include <cmath>
#include <limits>
#include <ostream>

namespace vorn {

namespace {

// The largest magnitude that still has a finite code: (2^31 - 1) / 1024.
constexpr double ipos_limit = 2147483647.0 / 1024.0;

constexpr std::uint32_t radius_inf = 0xF800u;
constexpr std::uint32_t radius_nan = 0xF820u;

} // namespace

double node_attr::ipos_to_double(std::int32_t code) noexcept
{
    switch (code) {
    case pos_inf:
        return std::numeric_limits<double>::infinity();
    case neg_inf:
        return -std::numeric_limits<double>::infinity();
    case not_a_number:
        return std::numeric_limits<double>::quiet_NaN();
    default:
        return std::ldexp(static_cast<double>(code), -10);
    }
}

std::int32_t node_attr::double_to_ipos(double x) noexcept
{
    // Tested first: NaN fails every comparison below and would reach the integer cast, which is
    // undefined for it.
    if (std::isnan(x))
        return not_a_number;
    if (x >= ipos_limit)
        return pos_inf;
    if (x <= -ipos_limit)
        return neg_inf;
    if (x == 0.0)
        return 0;
    // std::round rounds halves away from zero; the limits above keep the result in range.
    return static_cast<std::int32_t>(std::round(x * 1024.0));
}

// Exponent in bits 11-15, mantissa in bits 5-10; other bits are ignored. 0x3C00 has e = 7 and m =
// 32, giving 96 * 2^-6 = 1.5.
double misc_attr::radius_to_double(std::uint32_t word) noexcept
{
    unsigned e = (word >> 11) & 0x1Fu;
    unsigned m = (word >> 5) & 0x3Fu;
    if (e == 31)
        return m == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
    if (e == 0)
        return std::ldexp(static_cast<double>(m), -12);
    return std::ldexp(static_cast<double>(64 + m), static_cast<int>(e) - 13);
}

std::uint32_t misc_attr::double_to_radius(double r) noexcept
{
    if (std::isnan(r))
        return radius_nan;
    if (std::isinf(r))
        return r > 0 ? radius_inf : 0;
    // There is no sign bit, so negative radii, like minus infinity above, become 0.
    if (r <= 0.0)
        return 0;
    int e = 0;
    double d = std::frexp(r, &e); // r = d * 2^e, 0.5 <= d < 1
    if (e < -5) {
        // Subnormal: 2^-12 steps; a round-up to 64 is exactly the smallest normal code.
        auto f = static_cast<std::uint32_t>(std::round(std::ldexp(d, e + 12)));
        return f << 5;
    }
    if (e >= 25)
        return radius_inf;
    auto f = static_cast<std::uint32_t>(std::round(d * 128.0));
    // Rounding can carry into the next power of two: 0.999 gives 128 at e = 0, which becomes 64 at
    // e = 1 and decodes as 1.0.
    if (f == 128) {
        f = 64;
        if (++e == 25)
            return radius_inf;
    }
    // Rebiases the exponent from frexp. For 1.5, d = 0.75 and e = 1 give f = 96 and big_e = 7,
    // hence 0x3C00.
    auto big_e = static_cast<std::uint32_t>(e + 6);
    return (big_e << 11) | ((f - 64) << 5);
}

std::ostream& operator<<(std::ostream& os, const link_id& l)
{
    os << '@' << l.first;
    // A zero second identifier is left out: {5, 0} prints as @5, {5, 3} as @5-3.
    if (l.second != 0)
        os << '-' << l.second;
    return os;
}

std::ostream& operator<<(std::ostream& os, const node_attr& a)
{
    return os << '(' << a.x() << ',' << a.y() << ',' << a.z() << ';' << a.misc.type() << ','
              << a.misc.radius() << ')';
}

} // namespace vorn
