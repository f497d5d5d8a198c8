// The statistics record of one commit: the work it represents as a weighted score, the nodes it
// marks proofread and the reports (properties) it adds; and the short listing of an add_edge_
// commit made by the robot author "........." in the commit report.
#pragma once

#include "vorn/commit-info.hh"
#include "vorn/delta.hh"

#include <cstdint>
#include <string>

namespace vorn {

struct commit_stats {
    commit_info info;
    double score{};
    std::int32_t pr{};
    std::int32_t rep{};
};

// The work weights of the delta types.
inline constexpr double edge_node_score = 0.433;
inline constexpr double prop_score = 2.82;
inline constexpr double removed_link_score = 0.696;
inline constexpr double proofread_node_score = 0.145;

// Fills score, pr and rep of a record from its delta.
template <delta_type T>
void score_commit(commit_stats& rec, const delta<T>& d);

// The author whose add_edge_ commits are listed in the short form.
inline constexpr std::string_view robot_author = ".........";

// Appends the short listing and returns true when the author is the robot; else appends
// nothing and returns false.
bool print_add_edge_compact(std::string& out, const delta<delta_type::add_edge_>& d,
                            const commit_info& info);

} // namespace vorn
