// The split output's collection of lines: the walk's node and loop lines and the properties,
// grouped into trees (a tree's id is the id of its first node), the trees joined into groups
// by their loop lines, and each group ranked and given a file name.
#pragma once

#include "vorn/node-attr.hh"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vorn::exporter {

// One collected line. A consumed item has node 0.
struct ForestItem {
    enum kind_t : std::uint8_t { annotation, loop, node };
    kind_t kind{};
    node_id id{};
    node_id other{}; // loop: the other node; node: the parent (0: none)
    node_attr attr{};
    std::string key, value;
};

// One output file.
struct TreeGroup {
    std::uint32_t id = 0;    // the group's first tree
    std::uint64_t trees = 0; // trees in the group
    std::string name;        // the tree's name, for a group of one named tree
    std::int32_t code = 0;   // rank class: 0, 5, 10, plus 1000 behind raised groups
    std::uint64_t nodes = 0;
};

class ForestBuilder {
public:
    explicit ForestBuilder(std::size_t nodes_hint = 0);

    // parent 0 opens a tree; otherwise the node joins its parent's tree.
    void add_node(node_id id, node_id parent, const node_attr& attr);
    void add_loop(node_id a, node_id b);
    // A property: "root" names the node's tree, "raise" marks it; an annotation item always.
    void add_prop(node_id id, const std::string& key, const std::string& value);

    // Links the unnamed trees to their junk anchors, forms the groups, counts their nodes and
    // sorts them (code increasing, then nodes decreasing). Afterwards node_group gives each
    // node's group id.
    std::vector<TreeGroup> make_groups();

    // The group id of the item's node, or 0 when the node belongs to no group.
    std::uint32_t group_of(const ForestItem& item) const;

    std::vector<ForestItem> items;
    std::unordered_map<node_id, std::uint32_t> node_trees;
    std::map<std::uint32_t, std::optional<std::string>> trees;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::unordered_set<std::uint32_t> raised;
};

// A name as a file-name part: '/', '<', '>', ':', '"', '\\', '|', '?', '*' and NUL become
// '%' and two upper-case hexadecimal digits; every other byte stays.
std::string escape_name(const std::string& name);

// The file name of the group at place index of the sorted groups, e.g. "000@name.swc",
// "001-JUNK.swc.gz", "999002-3-TREES.swc". A name whose file name would exceed max_len
// bytes is shortened (never inside an escape or a UTF-8 sequence); shortened is then set.
std::string group_file_name(const TreeGroup& g, std::size_t index, bool gzip, std::size_t max_len,
                            bool* shortened = nullptr);

} // namespace vorn::exporter
