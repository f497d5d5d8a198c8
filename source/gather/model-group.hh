// Inside of the server model's commit groups: the record of what applying one delta changed,
// and the state of an open group.
#pragma once

#include "gather/model.hh"
#include "vorn/archive.hh"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

namespace gather_PRIV {

// What apply_modifications changed: enough to restore the tables, the logs and the last node
// id exactly as they were before it.
struct applied_delta {
    std::vector<node_id> added_nodes;
    std::vector<std::pair<node_id, node_rec>> removed_nodes;
    std::vector<std::pair<node_id, node_attr>> changed_nodes; // the former attributes
    std::vector<link_id> added_links;
    std::vector<link_id> removed_links;
    std::vector<prop_id> added_props;
    std::vector<std::pair<prop_id, std::string>> removed_props;
    std::vector<std::pair<prop_id, std::string>> changed_props; // the former values
    std::vector<std::pair<node_id, std::uint32_t>> counts;      // the former reference counts
    std::size_t num_logs{};
    std::uint32_t last_nid{};
};

} // namespace gather_PRIV

struct gather_model::group_state {
    explicit group_state(std::mutex& m) : lck(m, std::defer_lock) {}

    // Taken by the group's first commit once its delta is decoded, held to the group's end.
    std::unique_lock<std::mutex> lck;
    // The group's archive transaction, open from its first stored commit.
    archive::writer writer;
    // What each stored commit of the group changed, in commit order.
    std::vector<gather_PRIV::applied_delta> applied;
    // Run at the group's end, in the order they were added.
    std::vector<std::function<void(const std::exception_ptr&)>> waiting;
    // The failure that dooms the group: nothing of it is stored.
    std::exception_ptr failed;
};

} // namespace vorn
