// The rules that turn the executable's directory into installation directories. Kept apart from
// the process-wide lookups so that they can be checked with any directory.
#pragma once

#include <string>
#include <string_view>

namespace vorn::paths_PRIV {

// Relative path from the build-time bin directory B to the build-time directory D: empty when
// they are equal, else "/../", one "../" per further "/" of B after their common prefix, then
// the part of D after the last "/" of the common prefix.
std::string relative_from_bindir(std::string_view bindir, std::string_view dir);

enum class placement { build_time, relocated, elsewhere };

// Where the executable directory lies compared with the build-time bin directory.
placement place_exe_dir(std::string_view exe_dir, std::string_view build_bindir);

// Installation directory for one lookup, given the executable directory.
std::string install_dir(std::string_view exe_dir, std::string_view build_bindir,
                        std::string_view build_dir);

} // namespace vorn::paths_PRIV
