// What a payload does, counted, and the weighted score of the work it represents; the first
// line of every delta dump.
#pragma once

#include "vorn/delta.hh"

#include <cstdint>
#include <string>

namespace vorn {

struct delta_stats {
    std::uint32_t edges{};
    std::uint32_t edge_ends_node{};
    std::uint32_t edge_ends_segment{};
    std::uint32_t edge_ends_free{};
    std::uint32_t edge_nodes{};
    std::uint32_t props_added{};
    std::uint32_t props_at_node{};
    std::uint32_t props_at_segment{};
    std::uint32_t props_at_new_node{};
    std::uint32_t props_changed{};
    std::uint32_t patches{};
    std::uint32_t deletions{};
    std::uint32_t props_deleted{};
    std::uint32_t del_ends{};
    std::uint32_t del_steps{};
    std::uint32_t proofreads{};
    std::uint32_t nodes_proofread{};

    double score() const noexcept
    {
        return 0.433 * edge_nodes + 2.82 * props_added + 0.696 * del_steps +
               0.145 * nodes_proofread;
    }

    // "stats: <score %.2f> <counters 0 to 16, grouped by payload type>"
    std::string line() const;
    // The same line appended to out.
    void append_line(std::string& out) const;

    friend bool operator==(const delta_stats&, const delta_stats&) = default;
};

template <delta_type T>
delta_stats stats_of(const delta<T>& d);

} // namespace vorn
