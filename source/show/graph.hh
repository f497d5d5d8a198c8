// The reconstruction graph that vorn-show draws: every node with its own copy of its links and
// a difference state against the compared reconstruction.
#pragma once

#include "show/node-map.hh"
#include "vorn/assert.hh"
#include "vorn/node-attr.hh"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::show {

// Fixed values: scripts see them by name ("del", "add", "eq", "chg").
enum class DiffState : std::int32_t {
    Del = 0, // only in the compared reconstruction
    Add = 1, // only in the shown reconstruction
    Eq = 2,  // in both with equal data; every node when nothing is compared
    Chg = 3, // a node in both whose data differ (never a link)
};

// "del", "add", "eq", "chg"; empty for any other value.
const char* to_string(DiffState s) noexcept;

// One end of a link, as the node at this end holds it. Both ends always carry the same state.
struct LinkData {
    std::uint64_t id2 = 0; // the node at the other end
    DiffState state = DiffState::Add;
    bool in_loop = false; // on a cycle, or on the path that joins two roots
};

// A node's links: the first two inline (most nodes of a neuron have at most two), the rest in a
// growable array, in insertion order.
class LinkList {
public:
    LinkList() = default;
    LinkList(LinkList&&) noexcept = default;
    LinkList& operator=(LinkList&&) noexcept = default;

    std::size_t size() const noexcept { return _n; }
    bool empty() const noexcept { return _n == 0; }
    LinkData& operator[](std::size_t i) noexcept { return i < 2 ? _inl[i] : _more[i - 2]; }
    const LinkData& operator[](std::size_t i) const noexcept
    {
        return i < 2 ? _inl[i] : _more[i - 2];
    }
    // The entry for node id2, or null.
    LinkData* find(std::uint64_t id2) noexcept
    {
        for (std::uint32_t i = 0; i < _n; i++)
            if ((*this)[i].id2 == id2)
                return &(*this)[i];
        return nullptr;
    }
    const LinkData* find(std::uint64_t id2) const noexcept
    {
        return const_cast<LinkList*>(this)->find(id2);
    }
    // Appends an entry for id2 (the caller has checked that there is none).
    LinkData& add(std::uint64_t id2, DiffState state)
    {
        LinkData& d = _n < 2 ? _inl[_n] : grow();
        d = {id2, state, false};
        _n++;
        return d;
    }

    // Removes entry i; the last entry takes its place.
    void remove(std::size_t i) noexcept
    {
        if (i + 1 != _n)
            (*this)[i] = (*this)[_n - 1];
        _n--;
    }

    template <class Fn>
    void for_each(Fn&& fn)
    {
        for (std::size_t i = 0; i < _n; i++)
            fn((*this)[i]);
    }
    template <class Fn>
    void for_each(Fn&& fn) const
    {
        for (std::size_t i = 0; i < _n; i++)
            fn((*this)[i]);
    }

private:
    // The slot for entry _n (at least 2), growing the array when it is full.
    LinkData& grow();

    std::array<LinkData, 2> _inl{};
    std::unique_ptr<LinkData[]> _more; // _cap entries, of which the first _n - 2 are used
    std::uint32_t _n = 0;
    std::uint32_t _cap = 0;
};

// What only some nodes carry: annotations, and the compared version of a node that both
// reconstructions hold. Most nodes of a large reconstruction have none of it, so it lives apart
// from the node.
struct NodeMore {
    node_attr attr0{}; // compared version (Chg and, when files are compared, Eq nodes)
    std::int32_t type0 = 0;
    double radius0 = 0;
    std::array<double, 3> delta{}; // compared position minus shown position
    std::vector<std::string> annots;
    std::vector<std::string> annots0;
};

// The fields that loading, the loop pass and the display preparation touch for every node come
// first, so that a pass over many nodes reads few cache lines of each.
struct NodeData {
    DiffState state = DiffState::Add;
    bool root = false;
    node_attr attr{}; // shown version: fixed-point position and misc word
    std::int32_t type = 0;
    std::uint64_t id = 0;
    std::int64_t root_id = -1; // the root whose loop pass reached the node; -1: not reached
    std::int64_t parent = -1;  // the node the loop pass came from; -1 for a root
    LinkList links;
    double radius = 0;
    std::array<double, 3> pos{};

    // The annotations and compared version: empty ones when the node has none.
    const NodeMore& more() const noexcept { return _more ? *_more : no_more; }
    // The same for changing them, made on first use.
    NodeMore& edit_more()
    {
        if (!_more)
            _more = std::make_unique<NodeMore>();
        return *_more;
    }

private:
    static const NodeMore no_more;
    std::unique_ptr<NodeMore> _more;
};

using NodeMap = node_map<NodeData>;

// Throws std::runtime_error "link to itself" when a and b are the same node.
void check_not_self(const NodeData& a, const NodeData& b);

// Links a and b (both ends) with the given state; throws std::runtime_error "dup link" when
// either end already has an entry for the other, and refuses a node linked to itself.
void insert_link(NodeMap& nodes, NodeData& a, NodeData& b, DiffState state);

// True when the annotation text ("key" or "key=value") makes a neuron root: the key is exactly
// "root" and the value does not begin with "seg".
bool is_root_annot(std::string_view key, std::string_view value) noexcept;

// The loop pass: a breadth-first walk from every root marks the links that close a cycle or
// join two roots (in_loop on both ends of every link on such a path) and returns the number of
// extra links. Every node must have root_id -1 on entry.
std::uint32_t handle_loops(NodeMap& nodes);

// What the loop pass follows, gathered while the nodes are read, so that it need not walk the
// map: every link that is not deleted as the map positions of its ends, in the order the links
// were made, and the positions of the roots (each once, in any order). The arrays the pass
// works in grow along, so that their memory is made ready while the file is still being read.
struct LoopLinks {
    static constexpr std::uint32_t none = ~std::uint32_t(0);
    // Per map position (and one more): while gathering, `first` counts the links at the
    // position; the pass turns it into the start of the position's range in `to`.
    struct row {
        std::uint32_t first = 0;
        std::uint32_t parent = none; // the position the pass came from; none for none
        std::uint32_t root = none;   // the root that reached the position; none: not reached
    };
    std::vector<row> rows;
    std::vector<std::uint32_t> to;    // two entries per link
    std::vector<std::uint32_t> queue; // one entry per position
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::vector<std::uint32_t> roots;

    // A new entry of the map at position pos.
    void add_node(std::uint32_t pos)
    {
        if (rows.size() <= pos) {
            rows.resize(pos + std::size_t(1));
            queue.resize(pos + std::size_t(1));
        }
    }
    // A link between the entries at positions a and b (both added).
    void add_link(std::uint32_t a, std::uint32_t b)
    {
        vorn_assert(a < rows.size() && b < rows.size());
        links.emplace_back(a, b);
        rows[a].first++;
        rows[b].first++;
        to.resize(to.size() + 2);
    }
};

// The same pass over gathered links: the same result as handle_loops(nodes) when `links` holds
// exactly the map's links that are not deleted and `roots` its roots. Uses up `links`.
std::uint32_t handle_loops(NodeMap& nodes, LoopLinks& links);

} // namespace vorn::show
