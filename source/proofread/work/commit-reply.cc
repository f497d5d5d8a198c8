/*
 * Translates the server's reply to a commit into an outcome and tells whether the history can
 * record its id.
 */
#include "proofread/work/commit-reply.hh"

#include <limits>

namespace vorn::proofread {

CommitReading read_commit_reply(const trace_api::commit_result& r)
{
    CommitReading out;
    out.bound = r.upto;
    if (r.nid0 == 0) {
        out.refused = true;
        out.outcome = r.id != 0 ? SubmitRes::retry : SubmitRes::failed;
        return out;
    }
    if (r.id > std::numeric_limits<std::uint32_t>::max()) {
        out.message = "err load2";
        return out;
    }
    out.outcome = SubmitRes::accepted;
    out.first_new = r.nid0;
    out.commit = static_cast<std::uint32_t>(r.id);
    return out;
}

bool history_takes(const commit_history& h, std::uint32_t commit)
{
    // With base 10 and no sparse ids, 10 is taken; with 12 in front, 12 is not but 13 is.
    return h._sparse.empty() ? commit >= h._base : commit > h._sparse.front();
}

} // namespace vorn::proofread
