/*
 * Moves one tracked position along with a changed model, by its saved anchor or, after an own
 * commit, by its pending one.
 */
#include "proofread/work/anchors.hh"

namespace vorn::proofread {

bool reanchor(TrackedPosition& p, const edge_model& m, bool published, bool after_result,
              node_id first_new)
{
    const bool own = after_result && first_new != 0 && p.pending.kind != 0;
    bool set = false;
    if (published && !own) {
        p.pos = vorn::fix::reanchor_position(p.pos, p.saved, m);
        set = true;
    }
    if (!after_result)
        return set;
    if (own) {
        p.pos = vorn::fix::fixup_position(p.pos, p.pending, m, first_new);
        set = true;
    }
    // Taken last, so that the anchor describes the position as just moved.
    p.saved = vorn::fix::make_anchor(p.pos, m);
    p.pending = {};
    return set;
}

} // namespace vorn::proofread
