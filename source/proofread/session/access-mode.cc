/*
 * Turns a stage and a tier into a mode by table lookup, with read-only for a stage outside the
 * table, and gives each mode its display text.
 */
#include "proofread/session/access-mode.hh"

namespace vorn::proofread {

AccessMode access_mode(int stage, int tier) noexcept
{
    using M = AccessMode;
    // Rows: stage; columns: tier 0-1, 2, 3, 4 and above.
    static constexpr M table[5][4] = {
        {M::edit_bounded, M::edit_bounded, M::edit_bounded, M::readonly},
        {M::edit, M::edit, M::edit, M::readonly},
        {M::edit, M::edit, M::proofread, M::readonly},
        {M::edit, M::readonly, M::readonly, M::readonly},
        {M::readonly, M::readonly, M::readonly, M::readonly},
    };
    // The cast turns a negative stage into a huge value, so one comparison guards the row index.
    if (static_cast<unsigned>(stage) > 4)
        return M::readonly;
    const unsigned t = static_cast<unsigned>(tier);
    // Tier 3 takes column 2; tier -1 wraps to a huge value and lands in column 3.
    const unsigned col = t <= 1 ? 0 : t >= 4 ? 3 : t - 1;
    return table[stage][col];
}

const char* access_mode_label(AccessMode m) noexcept
{
    switch (m) {
    case AccessMode::proofread:
        return "Proofread";
    case AccessMode::edit_bounded:
        return "Edit (bounded)";
    case AccessMode::edit:
        return "Edit";
    case AccessMode::readonly:
        break;
    }
    return "Readonly";
}

} // namespace vorn::proofread
