// The order in which a payload's new nodes take identifiers from the commit header's nid0.
#include "vorn/delta.hh"
#include "vorn/detail/patch-check.hh"

namespace vorn {

namespace {

// An end of a chain: new at {0, 0}, the existing node at {a, 0}, nothing at a segment.
node_id end_id(const link_id& place, node_id& next)
{
    // next moves on only for a new node, so the identifiers handed out stay consecutive.
    if (place.is_none())
        return next++;
    return place.second == 0 ? place.first : node_id{0};
}

} // namespace

// Identifiers run from the left end through the interior to the right end. With four nodes, no
// left place, right place {7, 0} and nid0 10, the result is 10, 11, 12, 7.
std::vector<node_id> node_ids(const delta<delta_type::add_edge_>& d, node_id nid0)
{
    const std::size_t n = d.nodes.size();
    std::vector<node_id> ids(n);
    if (n == 0)
        return ids;
    node_id next = nid0;
    ids.front() = end_id(d.left, next);
    for (std::size_t i = 1; i + 1 < n; ++i)
        ids[i] = next++;
    // In a chain of one node, front and back are the same element; the left place alone decides
    // it.
    if (n > 1)
        ids.back() = end_id(d.right, next);
    return ids;
}

node_id node_ids(const delta<delta_type::add_prop_>& d, node_id nid0)
{
    node_id next = nid0;
    return end_id(d.link, next);
}

std::vector<node_id> node_ids(const delta<delta_type::add_patch_>& d, node_id nid0)
{
    std::vector<node_id> ids(d.nodes.size());
    node_id next = nid0;
    // Carried from call to call while p rises, so the nodes must be visited in order. Positions p
    // count from 1, the vector from 0.
    std::size_t cursor = 0;
    for (std::size_t p = 1; p <= ids.size(); ++p) {
        const patch_link* l = model_PRIV::patch_link_of(d, p, cursor);
        ids[p - 1] = model_PRIV::is_new_patch_node(l) ? next++ : l->place.first;
    }
    return ids;
}

// Must count exactly the nodes for which node_ids advances next; change the two together.
template <delta_type T>
std::uint32_t new_node_count(const delta<T>& d)
{
    if constexpr (T == delta_type::add_edge_) {
        const auto n = static_cast<std::uint32_t>(d.nodes.size());
        // Mirrors the one-node case of node_ids: the right place is ignored.
        if (n < 2)
            return d.nodes.empty() || !d.left.is_none() ? 0 : 1;
        // Interior nodes are all new; an end adds one only if it has no place. Four nodes with one
        // existing end give 2 + 1 = 3.
        return n - 2 + (d.left.is_none() ? 1 : 0) + (d.right.is_none() ? 1 : 0);
    } else if constexpr (T == delta_type::add_prop_) {
        return d.link.is_none() ? 1 : 0;
    } else if constexpr (T == delta_type::add_patch_) {
        std::uint32_t count = 0;
        std::size_t cursor = 0;
        for (std::size_t p = 1; p <= d.nodes.size(); ++p)
            count += model_PRIV::is_new_patch_node(model_PRIV::patch_link_of(d, p, cursor));
        return count;
    } else {
        (void)d;
        return 0;
    }
}

// The template body is visible only in this source, so each payload type used elsewhere needs its
// instantiation here.
template std::uint32_t new_node_count(const delta<delta_type::add_edge_>&);
template std::uint32_t new_node_count(const delta<delta_type::add_prop_>&);
template std::uint32_t new_node_count(const delta<delta_type::chg_prop_>&);
template std::uint32_t new_node_count(const delta<delta_type::add_patch_>&);
template std::uint32_t new_node_count(const delta<delta_type::del_patch_>&);
template std::uint32_t new_node_count(const delta<delta_type::proofread_>&);
template std::uint32_t new_node_count(const delta<delta_type::reset_proofread_0_>&);
template std::uint32_t new_node_count(const delta<delta_type::reset_proofread_>&);

} // namespace vorn
