// The tables of the server's model: keys, records and hash functions, and the table holder that
// can hand a large table's memory back at once.
#pragma once

#include "gather/block-pool.hh"
#include "vorn/node-attr.hh"
#include "vorn/node-props.hh"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vorn {

namespace gather_PRIV {

// Every table of the model keeps at most this many entries per bucket on average.
inline constexpr float max_load = 5.0f / 6.0f;

struct node_hash {
    std::size_t operator()(node_id id) const noexcept { return id; }
};

// Most links join a node to one a few ids below it (a chain gets one link per node, each to the
// node before it): the larger id plus a scrambled difference keeps such links in neighbouring
// buckets, so that a run of new links fills the bucket array in order instead of missing the
// cache on every insert, while the links of one node still spread over the table.
struct link_hash {
    std::size_t operator()(const link_id& l) const noexcept
    {
        const std::uint32_t d = l.first - l.second;
        return std::uint64_t{l.first} + std::uint32_t(d * 0x9E3779B1u);
    }
};

struct prop_hash {
    std::size_t operator()(const prop_id& p) const noexcept
    {
        return p.node ^ std::hash<std::string>{}(p.key);
    }
};

// A node's reference count: 1 per link in the low 16 bits, 0x10000 per property in the high
// 16 bits.
inline constexpr std::uint32_t link_ref = 1;
inline constexpr std::uint32_t prop_ref = 0x10000;
// Neither half of a count may grow beyond this; a change that would is refused.
inline constexpr std::uint32_t max_refs = 0xFFFF;

struct node_rec {
    node_attr attr;
    std::uint32_t nref{};
};

// Kinds of modification records.
enum : std::int32_t { mod_added = 0, mod_removed = 1, mod_changed = 2 };

template <typename Entry>
struct mod_rec {
    std::int32_t kind{};
    Entry* entry{}; // the main table's entry; null while a refused change left it unset
};

using node_entry = std::pair<const node_id, node_rec>;
using prop_entry_t = std::pair<const prop_id, std::string>;

struct node_mod : mod_rec<node_entry> {
    node_attr value; // the new attributes of a changed node
};
struct link_mod : mod_rec<const link_id> {};
struct prop_mod : mod_rec<prop_entry_t> {
    std::string value; // the new value of a changed property
};

// A node's reference count as the delta being prepared leaves it, its two halves apart so that
// neither can run into the other.
struct nref_mod {
    node_rec* rec{}; // null for a node the delta removes
    std::uint32_t links{};
    std::uint32_t props{};

    std::uint32_t nref() const noexcept { return links | (props << 16); }
};

// One hash table with the memory resource its entries come from. Pooled tables take entries and
// small bucket arrays from a pool of their own; the others use the heap.
template <typename Map, bool Pooled>
class table {
public:
    table() : _h(std::make_unique<holder>()) {}

    Map& operator*() noexcept { return _h->map; }
    const Map& operator*() const noexcept { return _h->map; }
    Map* operator->() noexcept { return &_h->map; }
    const Map* operator->() const noexcept { return &_h->map; }

    // Empties the table. A large one is replaced as a whole (its pool included), so that the
    // memory of a very large delta goes back; a middling one keeps its buckets; a small one is
    // erased entry by entry.
    void reset()
    {
        const std::size_t n = _h->map.size();
        if (n > 8191) {
            _h = std::make_unique<holder>();
        } else if (n >= 64) {
            _h->map.clear();
        } else {
            for (auto it = _h->map.begin(); it != _h->map.end();)
                it = _h->map.erase(it);
        }
    }

private:
    struct holder {
        holder() : pool(make_pool()), map(resource()) { map.max_load_factor(max_load); }
        std::unique_ptr<std::pmr::memory_resource> pool;
        Map map;

        static std::unique_ptr<std::pmr::memory_resource> make_pool()
        {
            if constexpr (Pooled) {
                return std::make_unique<block_pool>();
            } else {
                return nullptr;
            }
        }
        std::pmr::memory_resource* resource() const
        {
            return pool ? pool.get() : std::pmr::new_delete_resource();
        }
    };
    std::unique_ptr<holder> _h;
};

template <typename K, typename V, typename H, bool Pooled>
using map_table = table<std::pmr::unordered_map<K, V, H>, Pooled>;
template <typename K, typename H, bool Pooled>
using set_table = table<std::pmr::unordered_set<K, H>, Pooled>;

} // namespace gather_PRIV
} // namespace vorn
