// What the next-place searches share: the vocabulary of candidate nodes over the client's edge
// model, the state that keeps the best candidate, and graph distances from the current node.
// Everything runs on the caller's thread while it holds the model's read lock.
#pragma once

#include "vorn/edge-model.hh"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vorn::fix {

// A node's point or vertex carries the examined mark.
inline bool is_examined(const node_attr& a)
{
    return a.misc.proofread();
}

// With the model's raised flag set only raised elements pass; otherwise every element does.
inline bool passes_raised(const edge_model& m, bool raised)
{
    return !m._raised || raised;
}

// A vertex with at most one edge and no "state" property.
bool is_open_terminal(const edge_model& m, edge_model::vertex_id id,
                      const edge_model::vert_info& v);

// The attributes of a node: its vertex's, or its point on its edge. Throws std::out_of_range for
// a node, edge or vertex the model does not hold.
const node_attr& node_attributes(const edge_model& m, node_id n);

// The frontier points of an edge in order: for each point i not examined, point 0 (i = 0), the
// examined point before it, the last point (i = n - 1) or the examined point after it, the
// first of these that applies. A point may come twice.
template <class Fn>
void for_each_frontier_point(const edge_model::edge_info& e, Fn&& fn)
{
    const std::size_t n = e.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (is_examined(e.points[i]))
            continue;
        if (i == 0)
            fn(std::size_t{0});
        else if (is_examined(e.points[i - 1]))
            fn(i - 1);
        else if (i == n - 1)
            fn(i);
        else if (is_examined(e.points[i + 1]))
            fn(i + 1);
    }
}

// One search's best candidate: a smaller priority wins, then a smaller distance, then the
// earlier offer. Priority 1024 marks "no candidate" and is never offered.
class NodeSearchState {
public:
    static constexpr std::uint32_t no_candidate = 1024;

    NodeSearchState(const edge_model& m, const node_attr& position) : model(m), position(position)
    {
    }
    NodeSearchState(const NodeSearchState&) = delete;
    NodeSearchState& operator=(const NodeSearchState&) = delete;

    // Needs prio <= best_prio. Appends the candidate's line "prio dist @node" to `lines`.
    void offer(node_id node, std::uint32_t prio, double dist);

    // Distances (in points along edges, breadth first, so the first value reached wins) from
    // node c to every vertex of its connected piece; the two ends of c's own edge are stored
    // negative. Sets root to c's element's root. Throws std::out_of_range for a node or vertex
    // the model does not hold.
    void compute_distances(node_id c);

    bool reachable(edge_model::vertex_id v) const { return distmap.contains(v); }
    bool reachable(const edge_model::edge_info& e) const
    {
        return distmap.contains(e.left) && distmap.contains(e.right);
    }
    // For reachable vertices and edges only.
    double graph_distance(edge_model::vertex_id v) const;
    double graph_distance(const edge_model::edge_info& e, std::size_t k) const;
    // Euclidean distance from the query position.
    double spatial_distance(const node_attr& a) const;

    // Writes the gathered candidate lines to the standard error stream in one piece.
    void write_lines();

    const edge_model& model;
    node_attr position;
    node_id best{};
    std::uint32_t best_prio{1023};
    double best_dist{};
    edge_model::vertex_id root{};
    std::unordered_map<edge_model::vertex_id, double> distmap;
    std::string lines;
};

} // namespace vorn::fix
