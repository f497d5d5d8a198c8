/*
 * Answers whether an edit may touch an edge, vertex, node or path by combining the user's tier,
 * the model's filter box and the sets of filtered ids. Node checks resolve to the edge or vertex
 * holding the node, and path checks build on node checks.
 */
#include "proofread/work/view-rule.hh"

namespace vorn::proofread {

namespace {

bool restricted(const edge_model& m, int tier)
{
    return tier > 1 && model_filtered(m);
}

} // namespace

bool model_filtered(const edge_model& m)
{
    // Elements 0 to 2 are compared with 3 to 5 axis by axis. One inverted axis makes the box
    // empty; equal bounds still count as a filter.
    const auto& b = m._filter_bbox;
    return !(b[0] > b[3] || b[1] > b[4] || b[2] > b[5]);
}

bool view_allows_edge(const edge_model& m, int tier, edge_model::edge_id e)
{
    if (!m._edges.contains(e))
        return false;
    return !restricted(m, tier) || m._filter_edges.contains(e);
}

bool view_allows_vertex(const edge_model& m, int tier, edge_model::vertex_id v)
{
    if (v == 0 || !m._vertices.contains(v))
        return false;
    return !restricted(m, tier) || m._filter_vertices.contains(v);
}

bool view_allows_node(const edge_model& m, int tier, node_id n)
{
    const auto it = m._nodes.find(n);
    if (n == 0 || it == m._nodes.end() || !it->second)
        return false;
    // With edge 0 the entry's index is a vertex id.
    return it->second.edge != 0 ? view_allows_edge(m, tier, it->second.edge)
                                : view_allows_vertex(m, tier, it->second.index);
}

bool check_path(const edge_model& m, int tier, const vorn::fix::path_delta& path)
{
    if (!restricted(m, tier))
        return true;
    // A link with first node 0 is a free end and never satisfies the rule; one allowed end is
    // enough.
    return (path.left.first != 0 && view_allows_node(m, tier, path.left.first)) ||
           (path.right.first != 0 && view_allows_node(m, tier, path.right.first));
}

} // namespace vorn::proofread
