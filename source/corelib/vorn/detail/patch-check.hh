// The validator behind delta_traits<void, add_patch_>::cannolize, with its reason for a refusal.
#pragma once

#include "vorn/delta.hh"

#include <string_view>

namespace vorn::model_PRIV {

// Canonicalises and checks an add_patch_ payload: -1 refused (`reason` then names the first
// rule broken, e.g. "unordered links"), 0 already canonical, 1 rewritten. `reason` is empty
// unless the result is -1.
int check_patch(delta<delta_type::add_patch_>& d, std::string_view& reason);

// The link of patch node p (1-based) or nullptr; `cursor` walks the links, which are sorted by
// index, and must start at 0 and see p = 1, 2, ... in turn.
inline const patch_link* patch_link_of(const delta<delta_type::add_patch_>& d, std::size_t p,
                                       std::size_t& cursor) noexcept
{
    while (cursor < d.links.size() && d.links[cursor].index < p)
        ++cursor;
    return cursor < d.links.size() && d.links[cursor].index == p ? &d.links[cursor] : nullptr;
}

// A patch node is new unless it is linked to an existing node {a, 0}.
constexpr bool is_new_patch_node(const patch_link* l) noexcept
{
    return !(l && l->place.is_node());
}

} // namespace vorn::model_PRIV
