// The character tables that the inline text parsers read, and their error texts.
//
// For every byte: its value in the 64-symbol alphabet of opaque byte strings (login tokens and
// the like), its value as a hexadecimal digit, and its class for names. The alphabet is defined
// here once, in the order of `symbols`, and every encoder and decoder uses this table. The
// decimal readers below are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace vorn {

struct AsciiTables {
    static constexpr std::uint8_t none = 255;
    enum char_class : std::uint8_t { letter = 0, digit = 1, dot = 2, other = 255 };

    struct entry {
        std::uint8_t symbol; // 0 to 63, or none
        std::uint8_t hex;    // 0 to 15, or none; decimal parsers accept it only below 10
        std::uint8_t cls;    // char_class
    };

    entry chars[256];
    char symbols[64]; // symbol value to byte

    static const AsciiTables _tables;

    static const entry& of(char c) { return _tables.chars[static_cast<unsigned char>(c)]; }
};

// Unsigned decimal numbers: digits, read while they last, optionally after a '-'. A value that
// does not fit the field, a negative one included, is out of range, never wrapped ("-0" is 0).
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

// A whole field of decimal digits, no sign, whose value fits T; out is unchanged when it is not
// one.
template <class T>
bool parse_decimal(std::string_view s, T& out)
{
    std::size_t pos = 0;
    T v = 0;
    if (s.empty() || s[0] == '-' || read_decimal(s, pos, v) != decimal::ok || pos != s.size())
        return false;
    out = v;
    return true;
}

namespace Parser_PRIV {

enum error_code : int {
    no_error = 0,
    not_hex = 1,
    not_dec = 2,
    not_b64 = 3,
    empty = 4,
    start_non_letter = 5,
    consecutive_dots = 6,
    end_with_dot = 7,
};

struct ErrorStrs {
    // Indexed by error_code: "", "not hex", "not dec", "not b64", "empty",
    // "start with non-letter", "consecutive dots", "end with dot".
    static const char* const _error_strs[8];
};

} // namespace Parser_PRIV

} // namespace vorn
