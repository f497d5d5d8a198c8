// What the catalog upload of either kind of conversion sends in its target and keeps of its
// answer.
#pragma once

#include <string>

namespace vorn::convert {

// The last path segment of the catalog target, which the server takes as the project's
// description: the text with bytes other than letters, digits and "-._~" as percent escapes.
std::string catalog_segment(const std::string& text);

// The answer enters the state file as a "token" line: it must be 1 to 256 printable characters
// (no line breaks), or a body could add lines of its own to the log. Throws std::runtime_error
// "catalog: the answer is no token (N bytes)" otherwise.
void check_token(const std::string& token);

} // namespace vorn::convert
