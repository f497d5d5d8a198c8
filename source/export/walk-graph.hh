// The committed layer of the model as flat tables for the exporter's walk: for every node its
// attributes as they are written and its neighbours, sorted, indexed by a slot number.
//
// The walk visits millions of nodes; looking each one up in the model's hash tables and
// following its edge's or vertex's own vectors cost several cache misses per node. Here each
// node's data lies in one place, and the tables are filled by several threads at once, each
// reading its own range of the model's hash buckets.
//
// Dense node ids (the usual case: every id below twice the node count) are their own slots.
// Sparse ids get the slots 0 to n - 1 in increasing id order, so that comparing slots compares
// ids either way.
#pragma once

#include "vorn/edge-model.hh"
#include "vorn/node-attr.hh"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn::exporter {

class walk_graph {
public:
    using slot = std::uint32_t;
    static constexpr slot none = ~slot{0};

    // Copies the committed layer; the caller holds a reader of the model. Throws
    // std::out_of_range "node without place" when a node's edge or vertex, a neighbour or a
    // root is missing from the model.
    explicit walk_graph(const edge_model& m, unsigned threads);
    walk_graph(const walk_graph&) = delete;
    walk_graph& operator=(const walk_graph&) = delete;

    // One more than the largest slot of a node.
    slot end() const { return _end; }
    bool has(slot s) const { return _count[s] != absent; }
    node_id id(slot s) const { return _ids.empty() ? s : _ids[s]; }
    // The node's attributes; the misc word keeps only its committed bits.
    node_attr attr(slot s) const
    {
        const stored_attr& a = _attr[s];
        return {{a.ipos[0], a.ipos[1], a.ipos[2]}, misc_attr(a.misc)};
    }
    // The node's neighbours, increasing, one entry per link (a node linked twice to another
    // names it twice; a self link names the node itself).
    std::span<const slot> neighbours(slot s) const
    {
        std::uint32_t n = _count[s];
        if (n <= inline_links)
            return {_links[s].data(), n};
        return {_more.data() + _links[s][0], n};
    }
    // The nodes with a "root" property, increasing.
    const std::vector<slot>& roots() const { return _roots; }

private:
    static constexpr std::uint32_t absent = ~std::uint32_t{0};
    static constexpr std::uint32_t inline_links = 2;

    class builder;

    // A node_attr without the initializers: the tables are allocated without being written,
    // and every thread fills and first touches its own part.
    struct stored_attr {
        std::int32_t ipos[3];
        std::uint32_t misc;
    };

    slot _end = 0;
    std::vector<node_id> _ids; // sparse ids only: the id of each slot
    std::unique_ptr<stored_attr[]> _attr;
    // Up to two neighbours; for more, the offset of the node's neighbours in _more.
    std::unique_ptr<std::array<slot, inline_links>[]> _links;
    std::unique_ptr<std::uint32_t[]> _count; // neighbours per node; absent for a slot without one
    std::vector<slot> _more;
    std::vector<slot> _roots;
};

} // namespace vorn::exporter
