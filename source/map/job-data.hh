// One input file of vorn-map, held in memory from loading until its output is written.
#pragma once

#include "vorn/swc-helper.hh"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::map {

// The parent field of a loaded node (swc_node::par_id) holds the index of the parent within
// JobData::nodes, not its SWC id; a root holds par_idx_null. A parent always precedes its child.
inline constexpr std::int64_t par_idx_null = -1;

struct JobData {
    std::vector<swc_node> nodes;
    // SWC id -> value of the node's first "root" annotation.
    std::unordered_map<std::int64_t, std::string> roots;
    // SWC id -> index in nodes.
    std::unordered_map<std::int64_t, std::size_t> id_index;
    std::filesystem::path input;
    // Empty: standard output.
    std::filesystem::path output;
};

// A filter runs over all jobs together; 0 is success.
using filter_fn = std::function<int(std::vector<JobData>&)>;

} // namespace vorn::map
