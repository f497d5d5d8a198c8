// The two halves of a model's state snapshot: copying what it needs out of the model's tables,
// which must not change meanwhile, and encoding that copy, which needs no lock.
#pragma once

#include "gather/model.hh"
#include "vorn/mem-file.hh"
#include "vorn/model-state.hh"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn::gather_PRIV {

// What the snapshot needs of the model.
struct state_copy {
    model_state st;                                   // commit number, props and logs filled
    std::vector<std::pair<node_id, node_attr>> nodes; // in the node table's order
    std::vector<link_id> links;                       // in the link table's order
};

// Copies the tables; nothing may change them until it returns.
state_copy copy_state(const gather_model::node_table& nodes, const gather_model::link_table& links,
                      const gather_model::prop_table& props, const std::vector<std::string>& logs,
                      std::uint32_t commit_num);

// Cuts the copied graph into chains and encodes the snapshot. Throws std::runtime_error
// "failed to save delta".
mem_file encode_state(state_copy copy);

} // namespace vorn::gather_PRIV
