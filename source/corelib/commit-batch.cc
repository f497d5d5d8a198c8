/*
 * Replays consecutive commits into an edge model until a limit is reached, reading them either
 * from a stream or from a commit_prefetch. The history's base is the id expected next and moves
 * after a commit has been replayed. A result with refused set means a wrong id or a rejected
 * replay, one with error set holds the exception, and neither means that a limit ended the batch.
 */
#include "vorn/commit-batch.hh"

#include "vorn/commit-info.hh"
#include "vorn/commit-prefetch.hh"
#include "vorn/error.hh"

#include <ios>
#include <stdexcept>

namespace vorn {

namespace {

bool reaches_share(std::uint64_t pos, const commit_batch_limits& limits)
{
    // The division is done in double, so pos * 100 cannot overflow: 512 of 2048 bytes gives 25. An
    // unknown size of 0 counts as 100 percent.
    const double x =
        limits.size ? static_cast<double>(pos) * 100 / static_cast<double>(limits.size) : 100;
    return x >= limits.share;
}

} // namespace

commit_batch_result load_commit_batch(edge_model& m, std::streambuf& sb, commit_history& hist,
                                      const commit_batch_limits& limits)
{
    commit_batch_result r;
    edge_model::loader l(m);
    while (hist._base < limits.upto && r.loaded < limits.max) {
        try {
            commit_info ci;
            if (!ci.load(sb))
                throw_runtime_error("commit file no commit info");
            if (ci.id != hist._base || !l.replay<std::logic_error>(ci, sb)) {
                r.refused = true;
                return r;
            }
        } catch (...) {
            r.error = std::current_exception();
            return r;
        }
        // The base can move by more than one: with base 5 and the sparse id 6 it goes to 7, and
        // the next commit must carry that id.
        hist.advance_base(hist._base + 1);
        ++r.loaded;
        const auto pos = sb.pubseekoff(0, std::ios::cur, std::ios::in);
        r.end = pos > 0 ? static_cast<std::uint64_t>(pos) : 0;
        if (reaches_share(r.end, limits))
            break;
    }
    return r;
}

commit_batch_result load_commit_batch(edge_model& m, commit_prefetch& src, commit_history& hist,
                                      const commit_batch_limits& limits)
{
    commit_batch_result r;
    edge_model::loader l(m);
    while (hist._base < limits.upto && r.loaded < limits.max) {
        try {
            decoded_commit& c = src.next();
            if (!c.header) {
                r.error = std::move(c.error);
                return r;
            }
            // The id is compared before the payload's error is looked at, as in the stream
            // version, so a commit with both faults counts as refused.
            if (c.ci.id != hist._base) {
                r.refused = true;
                return r;
            }
            if (c.error) {
                r.error = std::move(c.error);
                return r;
            }
            if (!l.replay(c.ci, std::move(c.payload))) {
                r.refused = true;
                return r;
            }
            r.end = c.end;
        } catch (...) {
            r.error = std::current_exception();
            return r;
        }
        hist.advance_base(hist._base + 1);
        ++r.loaded;
        if (reaches_share(r.end, limits))
            break;
    }
    return r;
}

} // namespace vorn
