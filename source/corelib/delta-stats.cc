/*
 * Turns one delta into a set of counters and prints such a set as a single line of text. stats_of
 * chooses its branch at compile time from the delta type, so a result describes one edit, and the
 * counters its branch does not touch keep their defaults. append_line formats the score and the
 * counters in a stack buffer and adds them to the caller's string in one append; line does the
 * same for a fresh string.
 */
#include "vorn/detail/delta-stats.hh"

#include <charconv>
#include <iterator>
#include <string_view>

namespace vorn {

std::string delta_stats::line() const
{
    std::string out;
    append_line(out);
    return out;
}

// The score in fixed form with two decimals (std::to_chars rounds the exact binary value as
// "%.2f" does), then the counters in their groups.
void delta_stats::append_line(std::string& out) const
{
    // Seventeen 32-bit counters need at most 11 characters each with their space, 187 in all; with
    // 5 semicolons and the 7-character prefix that is 199, which leaves 57 for the score. A new
    // counter has to fit this sum, as put and the single-character writes do not check for the
    // end.
    char buf[256];
    char* p = buf;
    auto put = [&](std::string_view text) {
        text.copy(p, text.size());
        p += text.size();
    };
    const auto end = buf + sizeof buf;
    put("stats: ");
    p = std::to_chars(p, end, score(), std::chars_format::fixed, 2).ptr;
    const std::uint32_t counters[] = {
        edges,       edge_ends_node, edge_ends_segment, edge_ends_free,    edge_nodes,
        props_added, props_at_node,  props_at_segment,  props_at_new_node, props_changed,
        patches,     deletions,      props_deleted,     del_ends,          del_steps,
        proofreads,  nodes_proofread};
    // The counter after which a group ends with ';'.
    constexpr std::size_t group_ends[] = {4, 8, 9, 10, 14};
    // Index of the next group end; it only moves forward, so group_ends must stay ascending.
    std::size_t g = 0;
    for (std::size_t i = 0; i < std::size(counters); ++i) {
        *p++ = ' ';
        p = std::to_chars(p, end, counters[i]).ptr;
        if (g < std::size(group_ends) && group_ends[g] == i) {
            *p++ = ';';
            ++g;
        }
    }
    out.append(buf, p);
}

template <delta_type T>
delta_stats stats_of(const delta<T>& d)
{
    delta_stats s;
    if constexpr (T == delta_type::add_edge_) {
        s.edges = 1;
        // Both ends are classified, so the three edge_ends counters add up to 2 for an added edge.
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
            // A repeated id at either end of the path marks a deleted end and is not a step. For
            // ids 5 5 7 9, del_ends is 1, c drops from 4 to 3 and del_steps is 2; for 5 5 5 both
            // ends count and no step is left.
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

// The template's body is in this source file, so a further delta type needs its own instantiation
// here before other sources can link to it.
template delta_stats stats_of(const delta<delta_type::add_edge_>&);
template delta_stats stats_of(const delta<delta_type::add_prop_>&);
template delta_stats stats_of(const delta<delta_type::chg_prop_>&);
template delta_stats stats_of(const delta<delta_type::add_patch_>&);
template delta_stats stats_of(const delta<delta_type::del_patch_>&);
template delta_stats stats_of(const delta<delta_type::proofread_>&);
template delta_stats stats_of(const delta<delta_type::reset_proofread_0_>&);
template delta_stats stats_of(const delta<delta_type::reset_proofread_>&);

} // namespace vorn
