// Unsigned decimal numbers in request arguments: digits, read while they last, optionally after a
// '-'. A value that does not fit the field, a negative one included, is out of range, never
// wrapped ("-0" is 0).
#pragma once

#include "vorn/ascii-tables.hh"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace vorn::gather_args {

enum class decimal {
    none,         // no digit where the number should begin
    ok,           // out holds the number; pos is past its digits
    out_of_range, // digits, but a value the field cannot hold; out and pos unchanged
};

template <class T>
decimal read_decimal(std::string_view s, std::size_t& pos, T& out)
{
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= sizeof(std::uint64_t));
    std::size_t p = pos;
    bool neg = p < s.size() && s[p] == '-';
    if (neg)
        ++p;
    const std::uint64_t limit = neg ? 0 : std::numeric_limits<T>::max();
    std::size_t first = p;
    std::uint64_t v = 0;
    bool over = false;
    for (; p < s.size(); ++p) {
        unsigned d = AsciiTables::of(s[p]).hex;
        if (d > 9)
            break;
        if (v > limit / 10 || (v == limit / 10 && d > limit % 10))
            over = true; // read on: the whole number is out of range
        else
            v = v * 10 + d;
    }
    if (p == first)
        return decimal::none;
    if (over)
        return decimal::out_of_range;
    out = static_cast<T>(v);
    pos = p;
    return decimal::ok;
}

} // namespace vorn::gather_args
