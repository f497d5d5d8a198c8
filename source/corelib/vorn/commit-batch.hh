// One thread-pool job of a client's commit catch-up: the next commits of a GET.COMMITS reply
// loaded into the client model under one loader, in the order of the reply.
#pragma once

#include "vorn/commit-history.hh"
#include "vorn/edge-model.hh"

#include <cstdint>
#include <exception>
#include <streambuf>

namespace vorn {

class commit_prefetch;

// Where a batch stops: when the history reaches upto, after max commits, or after the commit
// that takes the read share of the reply (its stream position x 100 / size, in percent; 100
// for an empty reply) to at least share.
struct commit_batch_limits {
    std::uint64_t upto{};
    std::uint64_t size{};
    double share{};
    std::uint32_t max{};
};

struct commit_batch_result {
    std::uint32_t loaded{};   // commits loaded; the history has advanced past each
    std::uint64_t end{};      // the stream position after the last commit loaded
    bool refused{};           // the next commit came out of order or the model refused it
    std::exception_ptr error; // the next commit's data could not be read
};

// Loads commits from sb into the pending layer of m, each one only when its id is the next one
// hist lacks (hist._base), advancing hist past it. Stops at the limits, at the first commit out
// of order or refused by the model, or at the first one whose data raises; the commits before
// it stay loaded and counted in hist. A commit out of order is not loaded.
commit_batch_result load_commit_batch(edge_model& m, std::streambuf& sb, commit_history& hist,
                                      const commit_batch_limits& limits);

// The same with the commits decoded ahead by src.
commit_batch_result load_commit_batch(edge_model& m, commit_prefetch& src, commit_history& hist,
                                      const commit_batch_limits& limits);

} // namespace vorn
