// The eight delta payloads that commits carry, and their operations: load and save (record
// coding), cannolize (canonical form and validation) and dump (readable text).
#pragma once

#include "vorn/commit-info.hh"
#include "vorn/detail/record-format.hh"
#include "vorn/node-attr.hh"

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <variant>
#include <vector>

namespace vorn {

// A property of a node: key=value or a bare key (or only the key, where properties are removed).
struct prop_entry {
    node_id node{};
    std::string text;

    friend bool operator==(const prop_entry&, const prop_entry&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.node) && c(r.text);
    }
};

// add_patch_: node number `index` (1-based position in `nodes`) lies at the existing `place`.
struct patch_link {
    std::uint32_t index{};
    link_id place{};

    friend bool operator==(const patch_link&, const patch_link&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.index) && c(r.place);
    }
};

// add_patch_: one node of the patch; `parent` is the 1-based position of an earlier node of the
// patch it is linked to, 0 for none.
struct patch_node {
    node_attr attr{};
    std::uint32_t parent{};

    friend bool operator==(const patch_node&, const patch_node&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.attr) && c(r.parent);
    }
};

template <delta_type T>
struct delta;

// A new chain of nodes whose ends may attach to the existing graph.
template <>
struct delta<delta_type::add_edge_> {
    link_id left{};
    link_id right{};
    std::vector<node_attr> nodes; // first to last

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.left) && c(r.right) && c(differenced(r.nodes));
    }
};

// One property, at an existing node ({a, 0}) or at a new node ({0, 0}).
template <>
struct delta<delta_type::add_prop_> {
    link_id link{};
    node_attr node{};
    std::string prop;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.link) && c(r.node) && c(r.prop);
    }
};

// Change of one existing property.
template <>
struct delta<delta_type::chg_prop_> {
    node_id node{};
    std::string prop;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.node) && c(r.prop);
    }
};

// A forest of new nodes glued to the graph by links, with properties and log lines
// (node log_line_node).
template <>
struct delta<delta_type::add_patch_> {
    std::vector<patch_link> links;
    std::vector<prop_entry> props;
    std::vector<patch_node> nodes;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.links) && c(r.props) && c(differenced(r.nodes));
    }
};

// Removal of properties (by key) and of nodes and segments (paths separated by 0).
template <>
struct delta<delta_type::del_patch_> {
    std::vector<prop_entry> props;
    std::vector<node_id> nodes;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.props) && c(differenced(r.nodes));
    }
};

// Nodes marked proofread.
template <>
struct delta<delta_type::proofread_> {
    std::vector<node_id> nodes;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(differenced(r.nodes));
    }
};

// Nodes unmarked and properties removed; the older form with an explicit node list.
template <>
struct delta<delta_type::reset_proofread_0_> {
    std::vector<node_id> nodes;
    std::vector<prop_entry> props;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(differenced(r.nodes)) && c(r.props);
    }
};

// Nodes unmarked and properties removed; the node list in grouped form (group_node_list).
template <>
struct delta<delta_type::reset_proofread_> {
    std::vector<std::uint32_t> nodes;
    std::vector<prop_entry> props;

    friend bool operator==(const delta&, const delta&) = default;

    template <typename Coder, typename Self>
    static bool record_fields(Coder& c, Self& r)
    {
        return c(r.nodes) && c(r.props);
    }
};

template <typename, delta_type T>
struct delta_traits;

#define VORN_DELTA_TRAITS(T)                                                                       \
    template <>                                                                                    \
    struct delta_traits<void, T> {                                                                 \
        using payload = delta<T>;                                                                  \
        /* Reads one payload record, replacing the contents; false when the input ends first. */   \
        static bool load(payload& d, std::streambuf& sb);                                          \
        /* Writes the payload record; "failed to write" on a short write. */                       \
        static bool save(const payload& d, std::streambuf& sb);                                    \
        /* Canonical form: -1 refused, 0 already canonical, 1 rewritten. */                        \
        static int cannolize(payload& d);                                                          \
        /* Statistics line, with verbose != 0 every member; new nodes numbered from nid0. */       \
        static std::ostream& dump(const payload& d, std::ostream& os, unsigned verbose,            \
                                  node_id nid0);                                                   \
        /* The same text appended to s, its numbers as a stream with default formatting writes     \
           them, without the stream's per-item cost. */                                            \
        static void dump(const payload& d, std::string& s, unsigned verbose, node_id nid0);        \
    }

VORN_DELTA_TRAITS(delta_type::add_edge_);
VORN_DELTA_TRAITS(delta_type::add_prop_);
VORN_DELTA_TRAITS(delta_type::chg_prop_);
VORN_DELTA_TRAITS(delta_type::add_patch_);
VORN_DELTA_TRAITS(delta_type::del_patch_);
VORN_DELTA_TRAITS(delta_type::proofread_);
VORN_DELTA_TRAITS(delta_type::reset_proofread_0_);
VORN_DELTA_TRAITS(delta_type::reset_proofread_);

#undef VORN_DELTA_TRAITS

// Reads the payload of a delta whose type is known only at run time and returns f(payload); f
// gets the payload as a delta<T>& and may move from it. An unreadable payload throws
// std::runtime_error(load_error); type 0 throws TypeError "invalid delta type" and a type
// outside the eight TypeError "invalid delta type2".
template <typename TypeError = std::runtime_error, typename F>
decltype(auto) with_delta(delta_type type, std::streambuf& in, const char* load_error, F&& f)
{
    auto go = [&]<delta_type T>() -> decltype(auto) {
        delta<T> d;
        if (!delta_traits<void, T>::load(d, in))
            throw std::runtime_error(load_error);
        return f(d);
    };
    switch (type) {
    case delta_type::invalid:
        throw TypeError("invalid delta type");
    case delta_type::add_edge_:
        return go.template operator()<delta_type::add_edge_>();
    case delta_type::add_prop_:
        return go.template operator()<delta_type::add_prop_>();
    case delta_type::chg_prop_:
        return go.template operator()<delta_type::chg_prop_>();
    case delta_type::add_patch_:
        return go.template operator()<delta_type::add_patch_>();
    case delta_type::del_patch_:
        return go.template operator()<delta_type::del_patch_>();
    case delta_type::proofread_:
        return go.template operator()<delta_type::proofread_>();
    case delta_type::reset_proofread_0_:
        return go.template operator()<delta_type::reset_proofread_0_>();
    case delta_type::reset_proofread_:
        return go.template operator()<delta_type::reset_proofread_>();
    }
    throw TypeError("invalid delta type2");
}

// A payload of any of the eight types, read ahead of its use.
using any_delta =
    std::variant<delta<delta_type::add_edge_>, delta<delta_type::add_prop_>,
                 delta<delta_type::chg_prop_>, delta<delta_type::add_patch_>,
                 delta<delta_type::del_patch_>, delta<delta_type::proofread_>,
                 delta<delta_type::reset_proofread_0_>, delta<delta_type::reset_proofread_>>;

// Reads a payload of the given type as with_delta does, with its errors.
template <typename TypeError = std::runtime_error>
any_delta load_any_delta(delta_type type, std::streambuf& in, const char* load_error)
{
    return with_delta<TypeError>(type, in, load_error,
                                 [](auto& d) { return any_delta(std::move(d)); });
}

// The nodes a payload stands for, position by position, numbered as the commit header's nid0
// hands out identifiers: an existing node gives its identifier, the k-th new node (k = 0, 1, ...
// in the payload's order) gives nid0 + k, and an end of add_edge_ at a segment gives 0.
// add_edge_: one entry per chain node; new are the first node when `left` is {0, 0}, every
// interior node, and the last node when `right` is {0, 0}.
std::vector<node_id> node_ids(const delta<delta_type::add_edge_>& d, node_id nid0);
// add_prop_: the node that receives the property; new (nid0) when `link` is {0, 0}, 0 for a
// segment.
node_id node_ids(const delta<delta_type::add_prop_>& d, node_id nid0);
// add_patch_: one entry per patch node; new is every node without a link to an existing node
// {a, 0}.
std::vector<node_id> node_ids(const delta<delta_type::add_patch_>& d, node_id nid0);

// Number of identifiers the payload takes from nid0 upward (0 for the types that create none).
template <delta_type T>
std::uint32_t new_node_count(const delta<T>& d);

// Grouped node list of reset_proofread_: the identifiers sorted ascending (duplicates kept)
// as literal groups (header 0-31, then header + 1 differences) and runs (header 32-127, then
// the first identifier's difference; header - 30 consecutive identifiers).
std::vector<std::uint32_t> group_node_list(std::vector<node_id> ids);
// Expands a grouped list into `ids` (replacing its contents); false for an invalid list (a
// header of 128 or more, or a group that runs past the end).
bool expand_node_list(const std::vector<std::uint32_t>& words, std::vector<node_id>& ids);

// The older reset_proofread_0_ payload in the grouped form.
delta<delta_type::reset_proofread_> upgrade(const delta<delta_type::reset_proofread_0_>& d);

} // namespace vorn
