// Small text and binary helpers shared by the programs: ASCII comparison without case,
// hexadecimal dumps, SHA-256, the check of user and repository names, file tests, counters that
// sort like numbers, local paths as URLs, and the replacement of a file that keeps the old one as
// a dated backup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// An ASCII letter in lower case; any other byte as it is. No locale is asked.
constexpr char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two texts are equal with ASCII letters compared without case (file extensions, HTTP
// names).
inline bool iequals(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// The SHA-256 digest of the text's bytes as 64 lowercase hexadecimal digits.
std::string calculate_sha256(std::string_view text);

// Writes 2 × count lowercase hexadecimal digits (high nibble first) to out; no terminator.
void dump_binary(char* out, const unsigned char* bytes, int count);

// Reads 2 × count hexadecimal digits (either case) into count bytes. False at the first byte
// that is not a hexadecimal digit; the bytes before it are already written.
bool parse_binary(unsigned char* out, const char* text, int count);

// Null for a valid user or repository name (a letter, then letters, digits and single dots, not
// ending with a dot); else the reason, e.g. "consecutive dots".
const char* check_name(const char* name, int length);

// A file test like the shell's: 'd' directory, 'e' exists, 'f' regular file. A missing path is
// false for every code. Throws std::runtime_error "stat error" or "unknown code".
bool test_file(char code, const char* path);

// The text form of value whose byte order equals numeric order: a letter for the number of
// digits ('A' for one, ... 'J' for ten) followed by the decimal digits (0 is "A0", 10 is "B10").
// Written into buffer with a terminating NUL; the view excludes the NUL.
std::string_view to_string_lex(char (&buffer)[32], std::uint32_t value);

// "file://" and the absolute path when text names an existing file or directory, else empty.
std::string to_url_if_path(std::string_view text);

// Moves from to to. An existing to is kept under the backup name to@YYYY-MM-DD@hhmmss (its
// modification time, local time): the backup is a hard link made first, and from is then renamed
// over to, so that the name to never goes missing. With a null from only the backup is made (to
// is moved to it); the result is then 0, or -1 when to did not exist. Otherwise 0.
// Throws std::runtime_error "rename(): " with the system's error text.
int rename_with_backup(const char* from, const char* to);

} // namespace vorn
