// A random place where proofreading can start.
#pragma once

#include "fix/misc/traced-filter.hh"
#include "vorn/edge-model.hh"

#include <cstdint>

namespace vorn::fix {

// With errors_first and no filter: an unresolved error report whose surroundings (40 um on each
// axis) hold no unexamined point and no open terminal. Otherwise a candidate picked with
// `random` among the first unexamined point of each edge and the open terminals, tried until
// the filter (when not empty) accepts one. 0 when there is none. The caller holds the model's
// read lock and supplies `random`.
node_id pick_random_node(const edge_model& m, bool errors_first, std::uint32_t random,
                         const position_filter& filter);

} // namespace vorn::fix
