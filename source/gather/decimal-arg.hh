// Decimal numbers in request arguments: an optional '-' directly followed by digits, read while
// digits last and accumulated in the width of T without an overflow check (so they wrap).
#pragma once

#include "vorn/ascii-tables.hh"

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace vorn::gather_args {

template <class T>
bool read_decimal(std::string_view s, std::size_t& pos, T& out)
{
    using U = std::make_unsigned_t<T>;
    std::size_t p = pos;
    bool neg = p < s.size() && s[p] == '-';
    if (neg)
        ++p;
    std::size_t first = p;
    U v = 0;
    for (; p < s.size(); ++p) {
        unsigned d = AsciiTables::of(s[p]).hex;
        if (d > 9)
            break;
        v = static_cast<U>(v * 10u + d);
    }
    if (p == first)
        return false;
    out = static_cast<T>(neg ? static_cast<U>(U(0) - v) : v);
    pos = p;
    return true;
}

} // namespace vorn::gather_args
