// The character tables that the inline text parsers read, and their error texts.
//
// For every byte: its value in the 64-symbol alphabet of opaque byte strings (login tokens and
// the like), its value as a hexadecimal digit, and its class for names. The alphabet is defined
// here once, in the order of `symbols`, and every encoder and decoder uses this table.
#pragma once

#include <cstdint>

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
