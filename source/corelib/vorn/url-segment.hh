// One path segment of a URL from any text.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// The text with every byte other than letters, digits and "-._~" as a percent escape ("%2F"),
// so that it stays one path segment whatever it holds; the dots of "." and ".." are escaped
// too, since those would be dot segments of the path.
std::string url_path_segment(std::string_view text);

} // namespace vorn
