// Two reports about a range of one project's commits, read afresh from its archive: the
// proofreading statistics as JSON and the gzip-compressed commit listing.
#pragma once

#include "gather/report-gzip.hh"

#include <cstdint>
#include <string>

namespace vorn {

class gather_model;

// Who proofread how many nodes in commits [from, end), which nodes they reported as erroneous
// and how the reports were resolved. end is `to` unless that is 0 or not below the commit
// count, then the commit count. Throws std::runtime_error for an unreadable commit.
std::string commit_range_stats(const gather_model& model, std::uint32_t from, std::uint32_t to);

// How the listing is written: a range of more than chunk_commits commits goes in chunks of
// that many, each written and deflated on its own on the calling thread or a helper; a shorter
// one is one deflate stream written as it goes. The bytes depend on chunk_commits alone, not on
// the helpers.
struct listing_split {
    gzip_helpers helpers;
    std::uint32_t chunk_commits = 512;
};

// The listing of commits from `from` to the last as gzip bytes. Throws std::runtime_error for
// an unreadable commit (the first one of the range).
std::string commit_stats_report(const gather_model& model, std::uint64_t from);
std::string commit_stats_report(const gather_model& model, std::uint64_t from,
                                const listing_split& split);

} // namespace vorn
