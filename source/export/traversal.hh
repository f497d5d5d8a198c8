// The walk that turns the model's graph, which may hold cycles and several neurons, into a
// forest of SWC trees: every node line names a parent written before it, and every link that
// does not fit the forest becomes one loop line.
//
// Roots (nodes with a "root" property) come first, smallest id first, each starting its own
// tree; then every other node in increasing id order. A node's parent is its largest
// neighbour already processed; its smaller unseen neighbours are taken next, smallest first.
// Runs under a reader of the model (the caller holds it).
#pragma once

#include "vorn/edge-model.hh"
#include "vorn/node-attr.hh"

#include <string>
#include <vector>

namespace vorn::exporter {

// Receives the lines of the walk.
class forest_sink {
public:
    virtual ~forest_sink() = default;
    // parent 0: the node starts a tree. attr carries only the committed misc bits.
    virtual void node(node_id id, node_id parent, const node_attr& attr) = 0;
    virtual void loop(node_id id, node_id other) = 0;
};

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
