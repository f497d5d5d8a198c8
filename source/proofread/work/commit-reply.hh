// How the proofreader reads the server's answer to its commit: "OK a:b:c" accepts it (a is the
// id of the commit's first new node, from which the client numbers the delta's new nodes; b the
// commit's id; c the bound up to which the client catches up first), "RETRY n" sends it back
// because other commits invalidated it, "NO n" refuses it.
#pragma once

#include "vorn/commit-history.hh"
#include "vorn/trace-api.hh"

#include <cstdint>
#include <string>
#include <utility>

namespace vorn::proofread {

// The outcome of one submission, as the window's result handler receives it with a message.
enum class SubmitRes : int { failed = 0, accepted = 1, retry = 2 };
using SubmitResult = std::pair<SubmitRes, std::string>;

// The warning shown once for "RETRY" and "NO" while the submission catches up.
inline constexpr const char* commit_failed_text = "Commit failed";
inline constexpr const char* commit_failed_info =
    "Probably other modifications invalidated this one.\nRetry or proofread at another place.";

struct CommitReading {
    SubmitRes outcome{SubmitRes::failed};
    node_id first_new{};     // accepted: the id of the commit's first new node
    std::uint32_t commit{};  // accepted: the id that goes into the history
    std::uint64_t bound{};   // the commits below it are loaded before anything else
    bool refused{};          // "RETRY" or "NO": the warning is shown
    const char* message{""}; // failed without a refusal: the message of the result
};

// The reading of a reply. An accepted commit whose id does not fit the history's 32 bits cannot
// be recorded: it is read as failed with "err load2" (the later catch-up fetches it).
CommitReading read_commit_reply(const trace_api::commit_result& r);

// Whether the history can record the accepted commit's id after the catch-up: at or above its
// base, and above every id it holds beyond the base. A reply that breaks this (a faulty server)
// must end the submission as failed ("err load2") instead of tripping the history's assertions.
bool history_takes(const commit_history& h, std::uint32_t commit);

} // namespace vorn::proofread
