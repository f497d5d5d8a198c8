// The command line of vorn-repo-copy: [-n NUM] DB_IN DB_OUT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::repo_copy {

struct copy_options {
    std::uint32_t num = 0; // 0: all commits
    std::string db_in, db_out;
};

// Returns nothing for -h. Unknown options and -n without a value are skipped. Throws
// reported_error "Wrong value for option `-n'" and "Wrong number of arguments".
std::optional<copy_options> parse_options(int argc, char** argv);

// "NUM" of -n: decimal, all of the text, at most 32 bits; an empty text is 0.
std::uint32_t parse_num(const char* text);

} // namespace vorn::repo_copy
