// The property store of the edge model: key=value strings attached to nodes, with two indexes
// the model needs often: the keys each node carries, and, for the five keys with a fixed meaning
// ("state", "error", "root", "raise", ".traced"), the set of nodes carrying them.
#pragma once

#include "vorn/node-attr.hh"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vorn {

// One property: the node and the key.
struct prop_id {
    node_id node{};
    std::string key;

    friend bool operator==(const prop_id&, const prop_id&) = default;
};

// The node id xor the standard hash of the key.
struct prop_id_hash {
    std::size_t operator()(const prop_id& id) const noexcept
    {
        return std::hash<std::string>{}(id.key) ^ id.node;
    }
};

class node_props {
public:
    using value_map = std::unordered_map<prop_id, std::string, prop_id_hash>;
    using iterator = value_map::iterator;
    using const_iterator = value_map::const_iterator;
    using node_set = std::unordered_set<node_id>;

    node_props();
    node_props(const node_props&) = delete;
    node_props& operator=(const node_props&) = delete;

    // Adds the property when it is absent ({new entry, true}); when present nothing changes and
    // the result points at the present entry ({entry, false}). The value is moved in only when
    // the property is added.
    std::pair<iterator, bool> insert(const prop_id& id, std::string&& value);
    // Removes the property and its index entries; returns the entry that followed it.
    iterator erase(iterator it);

    iterator find(const prop_id& id) { return _values.find(id); }
    const_iterator find(const prop_id& id) const { return _values.find(id); }
    bool contains(const prop_id& id) const { return _values.find(id) != _values.end(); }
    iterator begin() { return _values.begin(); }
    iterator end() { return _values.end(); }
    const_iterator begin() const { return _values.begin(); }
    const_iterator end() const { return _values.end(); }
    std::size_t size() const { return _values.size(); }
    bool empty() const { return _values.empty(); }

    // The nodes carrying a tracked key; null for a key that is not tracked.
    const node_set* tracked(std::string_view key) const;
    const node_set& roots() const { return *_tracked[9].nodes; }
    const node_set& raised() const { return *_tracked[10].nodes; }
    // The keys of one node, one entry per property.
    auto keys_of(node_id node) const { return _keys_of.equal_range(node); }

    // Slot of a tracked key in the table, or -1 when the key is not tracked.
    static int tracked_slot(std::string_view key) noexcept;

    // Indexed by a key's first byte: 0 for 's', 2 for 'e', 5 for '.' and 'r', 13 otherwise.
    static const std::array<unsigned char, 256> asso_values;

private:
    struct slot {
        const char* key;
        std::optional<node_set> nodes;
    };

    value_map _values;
    std::unordered_multimap<node_id, std::string> _keys_of;
    std::array<slot, 16> _tracked;
};

} // namespace vorn
