// Rewriting one entry of a vertex's edge list.
#pragma once

#include "vorn/edge-model.hh"

namespace vorn::edge_model_PRIV {

// The entry `from` must occur exactly once in the list. It is moved to the back (swapped with the
// entry there) and replaced by `to`, or removed when `drop` is set. False, with the list
// unchanged, when it occurs another number of times.
inline bool replace_once(std::vector<edge_model::edge_ref>& list, edge_model::edge_ref from,
                         edge_model::edge_ref to, bool drop = false)
{
    std::size_t hits = 0, where = 0;
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == from) {
            ++hits;
            where = i;
        }
    if (hits != 1)
        return false;
    std::swap(list[where], list.back());
    if (drop)
        list.pop_back();
    else
        list.back() = to;
    return true;
}

} // namespace vorn::edge_model_PRIV
