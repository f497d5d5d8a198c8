// Hexadecimal text, SHA-256, name checks and sortable counter texts.
#include "vorn/utility.hh"

#include "vorn/ascii-tables.hh"

#include <openssl/sha.h>

namespace vorn {

namespace {
// Converts bytes to and from hexadecimal, hashes text, checks names and formats counters.
// Hexadecimal parsing and name checks classify characters through AsciiTables. The SHA-256 text is
// written by dump_binary.
constexpr char hex_digits[] = "0123456789abcdef";

bool is_letter(char c)
{
    return AsciiTables::of(c).cls == AsciiTables::letter;
}
bool is_letter_or_digit(char c)
{
    auto cls = AsciiTables::of(c).cls;
    return cls == AsciiTables::letter || cls == AsciiTables::digit;
}
} // namespace

// Writes exactly 2 * count characters, high nibble first, and no terminating NUL.
void dump_binary(char* out, const unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        *out++ = hex_digits[bytes[i] >> 4];
        *out++ = hex_digits[bytes[i] & 15];
    }
}

// The text must hold 2 * count characters; on false, the bytes before the bad pair are already in
// out.
bool parse_binary(unsigned char* out, const char* text, int count)
{
    for (int i = 0; i < count; ++i) {
        std::uint8_t hi = AsciiTables::of(text[2 * i]).hex;
        if (hi == AsciiTables::none)
            return false;
        std::uint8_t lo = AsciiTables::of(text[2 * i + 1]).hex;
        if (lo == AsciiTables::none)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

std::string calculate_sha256(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
    dump_binary(out.data(), digest, SHA256_DIGEST_LENGTH);
    return out;
}

// Returns nullptr for a valid name, else the message of the first failed check: "1." reports its
// last character, not its first.
const char* check_name(const char* name, int length)
{
    if (length < 1)
        return "empty";
    if (length >= 2) {
        // The inner bytes first, then the last, then the first.
        for (int i = 1; i < length - 1; ++i) {
            char c = name[i];
            if (AsciiTables::of(c).cls == AsciiTables::other)
                return "char not in [.0-9A-Za-z]";
            // A dot pair touching either end is left to the end checks below.
            if (c == '.' && i > 1 && name[i - 1] == '.')
                return "consecutive dots";
        }
        if (!is_letter_or_digit(name[length - 1]))
            return "last char not in [0-9A-Za-z]";
    }
    if (!is_letter(name[0]))
        return "first char not in [A-Za-z]";
    return nullptr;
}

std::string_view to_string_lex(char (&buffer)[32], std::uint32_t value)
{
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The leading letter encodes the digit count, so byte order matches numeric order: 9 gives
    // "A9", 10 gives "B10", and ten-digit values start with 'J'.
    buffer[0] = static_cast<char>('A' + n - 1);
    for (int i = 0; i < n; ++i)
        buffer[1 + i] = digits[n - 1 - i];
    buffer[1 + n] = '\0';
    return {buffer, static_cast<std::size_t>(n + 1)};
}

} // namespace vorn
