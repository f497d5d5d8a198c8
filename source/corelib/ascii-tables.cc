// The character tables, built at compile time so they are complete before any caller runs.
#include "vorn/ascii-tables.hh"

namespace vorn {

namespace {

// The 64-symbol alphabet: capital letters, digits, '-', '+', small letters.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-+abcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(alphabet) == 65);

constexpr AsciiTables build()
{
    AsciiTables t{};
    for (int c = 0; c < 256; ++c)
        t.chars[c] = {AsciiTables::none, AsciiTables::none, AsciiTables::other};
    for (int i = 0; i < 64; ++i) {
        t.symbols[i] = alphabet[i];
        t.chars[static_cast<unsigned char>(alphabet[i])].symbol = static_cast<std::uint8_t>(i);
    }
    for (int c = '0'; c <= '9'; ++c) {
        t.chars[c].hex = static_cast<std::uint8_t>(c - '0');
        t.chars[c].cls = AsciiTables::digit;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        t.chars[c].cls = AsciiTables::letter;
        t.chars[c - 'a' + 'A'].cls = AsciiTables::letter;
        if (c <= 'f') {
            t.chars[c].hex = static_cast<std::uint8_t>(c - 'a' + 10);
            t.chars[c - 'a' + 'A'].hex = static_cast<std::uint8_t>(c - 'a' + 10);
        }
    }
    t.chars[static_cast<unsigned char>('.')].cls = AsciiTables::dot;
    return t;
}

} // namespace

constinit const AsciiTables AsciiTables::_tables = build();

const char* const Parser_PRIV::ErrorStrs::_error_strs[8] = {"",
                                                            "not hex",
                                                            "not dec",
                                                            "not b64",
                                                            "empty",
                                                            "start with non-letter",
                                                            "consecutive dots",
                                                            "end with dot"};

} // namespace vorn
