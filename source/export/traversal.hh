// The walk that turns the model's graph, which may hold cycles and several neurons, into a
// forest of SWC trees: every node line names a parent written before it, and every link that
// does not fit the forest becomes one loop line.
//
// Roots (nodes with a "root" property) come first, smallest id first, each starting its own
// tree; then every other node in increasing id order. A node's parent is its largest
// neighbour already processed; its smaller unseen neighbours are taken next, smallest first.
// Runs under a reader of the model (the caller holds it).
#pragma once

#include "export/walk-graph.hh"
#include "vorn/edge-model.hh"
#include "vorn/node-attr.hh"

#include <string>
#include <vector>

namespace vorn::exporter {

// One line of the walk, in the graph's slots: a node line (other: the parent, or none) or a
// loop line.
struct walk_line {
    walk_graph::slot node;
    walk_graph::slot other;
    bool loop;
};

// Receives the lines of the walk in batches, in walk order.
class line_sink {
public:
    virtual ~line_sink() = default;
    // Takes the lines; the vector comes back empty, possibly holding another batch's storage.
    virtual void take(std::vector<walk_line>& lines) = 0;
};

// The walk over the graph; the lines go to the sink in batches of up to batch lines.
void walk(const walk_graph& g, line_sink& sink, std::size_t batch = 16384);

// Receives the lines of the walk one by one.
class forest_sink {
public:
    virtual ~forest_sink() = default;
    // parent 0: the node starts a tree. attr carries only the committed misc bits.
    virtual void node(node_id id, node_id parent, const node_attr& attr) = 0;
    virtual void loop(node_id id, node_id other) = 0;
};

// The walk over the model's committed layer (the caller holds a reader).
void traverse(const edge_model& m, forest_sink& sink);

// One property of the committed model.
struct prop_ref {
    node_id node;
    const std::string* key;
    const std::string* value;
};

// Every property, by node id and then key (byte order).
std::vector<prop_ref> sorted_props(const edge_model& m);

// The "# Repo: " and "# Commits: " comment lines of an exported file, and the empty line.
std::string export_comment(const std::string& host, unsigned port, const std::string& repo,
                           std::uint64_t commits);

} // namespace vorn::exporter
