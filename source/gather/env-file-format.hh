// Constants of the accounts and projects files (docs/formats/accounts.md), shared by their
// reader and their writer.
//
// Both files are text, one entry a line: name ":" number ":" 32 hexadecimal digits ":" text,
// split at the first three colons. Empty lines and lines beginning with "#" are kept in place.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::gather_file {

inline constexpr char field_sep = ':';
inline constexpr char comment_mark = '#';
// Length of the hexadecimal field: 16 bytes.
inline constexpr std::size_t hex_field_len = 32;

// The first kept line of a newly created file. It ends with a line feed, so the written file
// shows the header followed by an empty line.
inline constexpr std::string_view accounts_header =
    "# List of accounts:: name:tier:password-hash:gecos\n";
inline constexpr std::string_view projects_header =
    "# List of projects:: name:stage:secret:description\n";

// The root account of a first start.
inline constexpr std::string_view root_name = "root";
inline constexpr std::string_view root_gecos = "Super Administrator";

// Suffix of the temporary file a writer fills before renaming it over the file.
inline constexpr std::string_view new_suffix = "@new";

} // namespace vorn::gather_file
