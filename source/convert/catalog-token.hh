// What the catalog upload of either kind of conversion keeps of its answer.
#pragma once

#include <string>

namespace vorn::convert {

// The answer enters the state file as a "token" line: it must be 1 to 256 printable characters
// (no line breaks), or a body could add lines of its own to the log. Throws std::runtime_error
// "catalog: the answer is no token (N bytes)" otherwise.
void check_token(const std::string& token);

} // namespace vorn::convert
