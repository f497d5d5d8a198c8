// The output file pattern of vorn-map: "%n" file name, "%p" parent path, "%s" stem, "%e"
// extension, "%%" a percent sign; an upper-case letter allows an empty component.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::map {

// The pattern expanded for one input path. Throws reported_error "empty for `%p'" for a
// lower-case conversion whose component is empty, and "invalid <pattern>: `...'" for an unknown
// conversion, a "%" at the end or an empty result.
std::filesystem::path expand_pattern(std::string_view pattern, const std::filesystem::path& input);

} // namespace vorn::map
