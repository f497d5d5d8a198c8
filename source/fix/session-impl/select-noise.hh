// Select noise: the nodes of the short dangling edges that belong to no neuron, for Delete.
#pragma once

#include "vorn/edge-model.hh"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::fix {

struct NoiseLimits {
    std::uint32_t max_nodes{}; // the most points an edge may have
    double max_length{};       // um; an edge of exactly this length is taken
};

// The dialog's text "MAX_NUM_NODES MAX_LENGTH"; none when it does not start with an unsigned
// number and a number. Text after the two is ignored; numbers read the same in every locale.
std::optional<NoiseLimits> parse_noise_limits(std::string_view text);

// In the model's edge order, the nodes (with their points) of every edge that belongs to no
// neuron, is not raised, has a dangling end, at most max_nodes points, no "state" property at
// either end, no proofread point and a length up to max_length; an end vertex that meets other
// edges is left out. An edge whose end vertex the model lacks is passed over. The caller holds
// the model's read lock.
std::vector<std::pair<node_id, node_attr>> select_noise_nodes(const edge_model& m,
                                                              const NoiseLimits& limits);

} // namespace vorn::fix
