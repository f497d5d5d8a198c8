// Two reports about a range of one project's commits, read afresh from its archive: the
// proofreading statistics as JSON and the gzip-compressed commit listing.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

class gather_model;

// Who proofread how many nodes in commits [from, end), which nodes they reported as erroneous
// and how the reports were resolved. end is `to` unless that is 0 or not below the commit
// count, then the commit count. Throws std::runtime_error for an unreadable commit.
std::string commit_range_stats(const gather_model& model, std::uint32_t from, std::uint32_t to);

// The listing of commits from `from` to the last as gzip bytes. Throws std::runtime_error for
// an unreadable commit.
std::string commit_stats_report(const gather_model& model, std::uint64_t from);

} // namespace vorn
