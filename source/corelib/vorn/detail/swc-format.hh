// The texts of the SWC dialect (docs/formats/swc.md), shared by its writer and its reader.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::swc_format {

// Every extension line begins with this.
inline constexpr std::string_view ext_prefix = "#Vorn!";
// The misc word line the writer puts directly after a node line.
inline constexpr std::string_view node_misc_prefix = "#Vorn!-1=";
inline constexpr std::size_t node_misc_len = 17; // the prefix and eight digits
inline constexpr char misc_sep = '=';            // "#Vorn!<id>=XXXXXXXX"
inline constexpr char annot_sep = '@';           // "#Vorn!<id>@key[=value]"
inline constexpr char loop_sep = '/';            // "#Vorn!<id>/<id2>"
// A node line's numbers: "%lld %d %.4f %.4f %.4f %.4g %lld\n".
inline constexpr const char node_line_format[] = "%lld %d %.4f %.4f %.4f %.4g %lld\n";
// Column reported for an extension line whose target node has not been read.
inline constexpr std::size_t unknown_target_column = 7;
// Column reported for a malformed misc word line directly after a node.
inline constexpr std::size_t bad_node_misc_column = 9;

} // namespace vorn::swc_format
