// Splitting a command text into its words without a shell, for programs that start a command
// the user gave them as one text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Splits a command line into words without a shell: white space separates words; double quotes
// group a word (and may stand for an empty one), inside them a backslash makes a following
// double quote or backslash literal; single quotes group a word literally; outside quotes a
// backslash makes a following quote or backslash literal. Nothing else is special.
// Throws reported_error "unmatched quote in command".
std::vector<std::string> split_command(std::string_view cmd);

} // namespace vorn
