#include "vorn/detail/delta-stats.hh"

#include <cstdio>

namespace vorn {

std::string delta_stats::line() const
{
    char buf[512];
    int n = std::snprintf(
        buf, sizeof buf, "stats: %.2lf %u %u %u %u %u; %u %u %u %u; %u; %u; %u %u %u %u; %u %u",
        score(), edges, edge_ends_node, edge_ends_segment, edge_ends_free, edge_nodes, props_added,
        props_at_node, props_at_segment, props_at_new_node, props_changed, patches, deletions,
        props_deleted, del_ends, del_steps, proofreads, nodes_proofread);
    if (n < 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                     : sizeof buf - 1);
}

template <delta_type T>
delta_stats stats_of(const delta<T>& d)
{
    delta_stats s;
    if constexpr (T == delta_type::add_edge_) {
        s.edges = 1;
        for (const link_id* end : {&d.left, &d.right}) {
            if (end->first == 0)
                ++s.edge_ends_free;
            else if (end->second == 0)
                ++s.edge_ends_node;
            else
                ++s.edge_ends_segment;
        }
        s.edge_nodes = static_cast<std::uint32_t>(d.nodes.size());
    } else if constexpr (T == delta_type::add_prop_) {
        s.props_added = 1;
        if (d.link.first == 0)
            s.props_at_new_node = 1;
        else if (d.link.second == 0)
            s.props_at_node = 1;
        else
            s.props_at_segment = 1;
    } else if constexpr (T == delta_type::chg_prop_) {
        s.props_changed = 1;
    } else if constexpr (T == delta_type::add_patch_) {
        s.patches = 1;
    } else if constexpr (T == delta_type::del_patch_) {
        s.deletions = 1;
        s.props_deleted = static_cast<std::uint32_t>(d.props.size());
        const auto& v = d.nodes;
        const auto n = static_cast<std::uint32_t>(v.size());
        if (n == 1) {
            s.del_ends = 1;
        } else if (n == 2) {
            s.del_steps = 1;
        } else if (n > 2) {
            std::uint32_t c = n;
            if (v[n - 1] == v[n - 2]) {
                ++s.del_ends;
                --c;
            }
            if (v[0] == v[1]) {
                ++s.del_ends;
                --c;
            }
            s.del_steps = c - 1;
        }
    } else if constexpr (T == delta_type::proofread_) {
        s.proofreads = 1;
        s.nodes_proofread = static_cast<std::uint32_t>(d.nodes.size());
    } else {
        (void)d;
    }
    return s;
}

template delta_stats stats_of(const delta<delta_type::add_edge_>&);
template delta_stats stats_of(const delta<delta_type::add_prop_>&);
template delta_stats stats_of(const delta<delta_type::chg_prop_>&);
template delta_stats stats_of(const delta<delta_type::add_patch_>&);
template delta_stats stats_of(const delta<delta_type::del_patch_>&);
template delta_stats stats_of(const delta<delta_type::proofread_>&);
template delta_stats stats_of(const delta<delta_type::reset_proofread_0_>&);
template delta_stats stats_of(const delta<delta_type::reset_proofread_>&);

} // namespace vorn
