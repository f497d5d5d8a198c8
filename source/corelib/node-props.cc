// The property store and its perfect hash of the tracked keys.
#include "vorn/node-props.hh"

#include <cstring>

namespace vorn {

namespace {

constexpr std::array<unsigned char, 256> make_asso_values()
{
    std::array<unsigned char, 256> t{};
    for (auto& v : t)
        v = 13;
    // The slot is the first character's value plus the key length: "state" 0 + 5 = 5, "error" 2 +
    // 5 = 7, "root" 5 + 4 = 9, "raise" 5 + 5 = 10, ".traced" 5 + 7 = 12.
    t['s'] = 0;
    t['e'] = 2;
    t['.'] = 5;
    t['r'] = 5;
    return t;
}

} // namespace

const std::array<unsigned char, 256> node_props::asso_values = make_asso_values();

node_props::node_props()
{
    for (auto& s : _tracked)
        s.key = "";
    // Only these five slots get a node set. The slot numbers must match the table in tracked_slot,
    // since tracked and insert dereference the set without a check.
    auto put = [this](int i, const char* key) {
        _tracked[i].key = key;
        _tracked[i].nodes.emplace();
    };
    put(5, "state");
    put(7, "error");
    put(9, "root");
    put(10, "raise");
    put(12, ".traced");
}

int node_props::tracked_slot(std::string_view key) noexcept
{
    static constexpr std::array<const char*, 16> keys{
        "", "", "", "", "", "state", "", "error", "", "root", "raise", "", ".traced", "", "", ""};
    if (key.empty())
        return -1;
    std::size_t slot = asso_values[static_cast<unsigned char>(key[0])] + key.size();
    // Other first characters start at 13, so lengths of 3 or more drop out here and shorter ones
    // land on an empty entry.
    if (slot > 15)
        return -1;
    const char* k = keys[slot];
    // A slot can be hit by a foreign key, such as "stone" in slot 5, so the full text is compared.
    if (k[0] != key[0] || std::strlen(k) != key.size() ||
        std::memcmp(k + 1, key.data() + 1, key.size() - 1) != 0)
        return -1;
    return static_cast<int>(slot);
}

const node_props::node_set* node_props::tracked(std::string_view key) const
{
    int slot = tracked_slot(key);
    return slot < 0 ? nullptr : &*_tracked[slot].nodes;
}

std::pair<node_props::iterator, bool> node_props::insert(const prop_id& id, std::string&& value)
{
    // Indexes the key first and undoes it if the value turns out to exist; the stored value is
    // then kept and false returned.
    auto hint = _keys_of.find(id.node);
    auto kit = hint == _keys_of.end() ? _keys_of.emplace(id.node, id.key)
                                      : _keys_of.emplace_hint(hint, id.node, id.key);
    int slot = tracked_slot(id.key);
    bool added_to_set = false;
    if (slot >= 0)
        added_to_set = _tracked[slot].nodes->insert(id.node).second;
    auto it = _values.find(id);
    if (it != _values.end()) {
        _keys_of.erase(kit);
        // Undone only if this call added the node; otherwise the entry belongs to the property
        // already stored.
        if (added_to_set)
            _tracked[slot].nodes->erase(id.node);
        return {it, false};
    }
    return {_values.emplace(id, std::move(value)).first, true};
}

node_props::iterator node_props::erase(iterator it)
{
    const prop_id& id = it->first;
    auto [b, e] = _keys_of.equal_range(id.node);
    // A node may have several keys, so the entry with this key is searched for and just that one
    // removed.
    for (; b != e; ++b)
        if (b->second == id.key) {
            _keys_of.erase(b);
            break;
        }
    int slot = tracked_slot(id.key);
    if (slot >= 0)
        _tracked[slot].nodes->erase(id.node);
    // Must come last: id refers into the element that it points to.
    return _values.erase(it);
}

} // namespace vorn
