// vorn-repo-copy: copies the first commits of a repository archive into another archive, each
// commit decoded completely and encoded again under the same key.
#pragma once

#include "vorn/commit-info.hh"

#include <cstdint>
#include <iosfwd>
#include <streambuf>
#include <string>

namespace vorn::repo_copy {

// The commit's header and its delta of type T, encoded again. Throws std::runtime_error
// "failed to load delta", "failed to save info" or "failed to save delta".
template <delta_type T>
std::string reencode_commit(commit_info info, std::streambuf& sb);

// Copies commits 0, 1, ... (at most num of them; 0 means all) from db_in into db_out, stopping
// at the first missing one. Returns 0, or -1 after printing "failed to add commit" or "failed to
// flush output" on err. Every other failure is thrown with its message.
int copy_archive(std::uint32_t num, const char* db_in, const char* db_out, std::ostream& err);

} // namespace vorn::repo_copy
