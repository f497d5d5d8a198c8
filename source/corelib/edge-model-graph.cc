// The graph operations the replays share: making a node a vertex, connecting two vertices by a
// chain, splitting and cutting edges, removing a vertex node.
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/detail/edge-model-refs.hh"
#include "vorn/edge-model.hh"

namespace vorn {

using edge_model_PRIV::dbg;
using edge_model_PRIV::replace_once;

namespace {

constexpr node_attr masked(node_attr a)
{
    a.misc = a.misc.word() & misc_attr::commit_mask;
    return a;
}

} // namespace

// Returns the vertex at node n, splitting the edge if n lies inside one; a node that already is a
// vertex is returned as it is. 0 can mean failure because node 0 is refused first.
edge_model::vertex_id edge_model::make_vertex(node_id n)
{
    if (n == 0)
        return 0;
    position p = node_position(n);
    if (!p)
        return 0;
    if (p.edge == 0)
        return p.index;
    return split_edge(p.edge, p.point());
}

// A link with a nonzero second part is refused. A first part of 0 asks for a new vertex nid with
// attr; otherwise the named node becomes the vertex, and nid and attr are ignored.
edge_model::vertex_id edge_model::end_vert(link_id end, node_id nid, const node_attr& attr)
{
    if (end.second != 0)
        return 0;
    if (end.first == 0)
        return add_vert(nid, attr);
    return make_vertex(end.first);
}

edge_model::vertex_id edge_model::split_edge(edge_id e, std::uint32_t i)
{
    // The record stays in place until del_edge at the end: inserting into the tables never
    // moves an entry.
    const edge_info* ep;
    bool committed = false;
    if (auto it = _edges_d.find(e); it != _edges_d.end()) {
        if (it->second.state != added)
            return 0;
        ep = &it->second.value;
    } else if (auto cit = _edges.find(e); cit != _edges.end()) {
        ep = &cit->second;
        committed = true;
    } else {
        return 0;
    }
    const std::vector<node_id>& nodes = ep->nodes;
    const std::vector<node_attr>& points = ep->points;
    const vertex_id left = ep->left, right = ep->right;
    const std::size_t n = nodes.size();
    // Positions 0 and n - 1 are end vertices already, so only an inner node can be split at; a
    // two-node edge has none.
    if (i == 0 || i + 1 >= n)
        return 0;
    vert_info* vl = chg_vert(left);
    if (!vl)
        return 0;
    vert_info* vr = chg_vert(right);
    if (!vr)
        return 0;
    const node_id mid = nodes[i];
    // Both halves contain mid. With n = 5 and i = 2, d1 gets nodes 0 to 2 and d2 nodes 2 to 4.
    edge_id d1 = new_edge({left,
                           mid,
                           {nodes.begin(), nodes.begin() + i + 1},
                           {points.begin(), points.begin() + i + 1}});
    if (d1 == 0)
        return 0;
    edge_id d2 = new_edge(
        {mid, right, {nodes.begin() + i, nodes.end()}, {points.begin() + i, points.end()}});
    if (d2 == 0)
        return 0;
    vert_info v;
    v.attr = points[i];
    v.edges.reserve(3); // a split is mostly made for an edge that attaches there next
    // In an edge reference, 0 marks the left end and 1 the right one: mid closes d1 and opens d2.
    v.edges.push_back({d1, 1});
    v.edges.push_back({d2, 0});
    if (!new_vert(mid, std::move(v)))
        return 0;
    if (!replace_once(vl->edges, {e, 0}, {d1, 0}) || !replace_once(vr->edges, {e, 1}, {d2, 1}))
        return 0;
    if (!chg_node(mid, position::at_vertex(mid)))
        return 0;
    if (committed) {
        // The other inner nodes of a committed edge have no pending entries: one entry for the
        // edge moves them all.
        if (!_moved_d.try_emplace(e, moved_edge{d1, d2, i}).second)
            return 0;
    } else {
        // An edge added in this round has pending entries for its inner nodes, so each is moved by
        // itself. Those after mid count from mid: with i = 2, node 3 goes to position 1 on d2.
        for (std::uint32_t j = 1; j < i; ++j)
            if (!chg_node(nodes[j], position::on_edge(d1, j)))
                return 0;
        for (std::uint32_t j = i + 1; j + 1 < n; ++j)
            if (!chg_node(nodes[j], position::on_edge(d2, j - i)))
                return 0;
    }
    if (!del_edge(e))
        return 0;
    return mid;
}

// Takes out the stretch between i0 and i1, whose two nodes survive as ends of what remains. With n
// = 6, i0 = 2 and i1 = 4, e1 keeps nodes 0 to 2, e2 nodes 4 and 5, and node 3 is deleted. With i1
// = i0 + 1 just the link between them goes.
bool edge_model::cut_edge(edge_id e, std::uint32_t i0, std::uint32_t i1)
{
    const edge_info* ep = get_edge(e);
    if (!ep)
        return false;
    const std::vector<node_id> nodes = ep->nodes;
    const std::vector<node_attr> points = ep->points;
    const vertex_id left = ep->left, right = ep->right;
    const std::size_t n = nodes.size();
    if (!(i0 < i1 && i1 < n))
        return false;
    vert_info* vl = chg_vert(left);
    if (!vl)
        return false;
    vert_info* vr = chg_vert(right);
    if (!vr)
        return false;
    edge_id e1 = 0, e2 = 0;
    // With i0 = 0 the left vertex is itself the border of the cut: no piece and no new vertex are
    // made, and e1 stays 0. The same holds on the right for i1 = n - 1.
    if (i0 > 0) {
        e1 = new_edge({left,
                       nodes[i0],
                       {nodes.begin(), nodes.begin() + i0 + 1},
                       {points.begin(), points.begin() + i0 + 1}});
        if (e1 == 0)
            return false;
        vert_info v;
        v.attr = points[i0];
        v.edges = {{e1, 1}};
        if (!new_vert(nodes[i0], std::move(v)))
            return false;
    }
    if (i1 + 1 < n) {
        e2 = new_edge({nodes[i1],
                       right,
                       {nodes.begin() + i1, nodes.end()},
                       {points.begin() + i1, points.end()}});
        if (e2 == 0)
            return false;
        vert_info v;
        v.attr = points[i1];
        v.edges = {{e2, 0}};
        if (!new_vert(nodes[i1], std::move(v)))
            return false;
    }
    // An end without a remaining piece has nothing to put in e's place; the last argument tells
    // replace_once so.
    if (!replace_once(vl->edges, {e, 0}, {e1, 0}, e1 == 0) ||
        !replace_once(vr->edges, {e, 1}, {e2, 1}, e2 == 0))
        return false;
    for (std::uint32_t j = 1; j < i0; ++j)
        if (!chg_node(nodes[j], position::on_edge(e1, j)))
            return false;
    if (i0 > 0 && !chg_node(nodes[i0], position::at_vertex(nodes[i0])))
        return false;
    if (i1 + 1 < n && !chg_node(nodes[i1], position::at_vertex(nodes[i1])))
        return false;
    for (std::uint32_t j = i1 + 1; j + 1 < n; ++j)
        if (!chg_node(nodes[j], position::on_edge(e2, j - i1)))
            return false;
    for (std::uint32_t j = i0 + 1; j < i1; ++j)
        if (!del_node(nodes[j]))
            return false;
    return del_edge(e);
}

// Needs two different vertices; a chain that returns to its start has to come through
// connect_fix_loops. Points and nodes must match one to one, ends included.
bool edge_model::connect(vertex_id a, vertex_id b, std::vector<node_attr> points,
                         std::vector<node_id> nodes)
{
    if (a == b || points.size() < 2 || points.size() != nodes.size())
        return false;
    vert_info* va = chg_vert(a);
    if (!va)
        return false;
    vert_info* vb = chg_vert(b);
    if (!vb)
        return false;
    return connect_records(*va, *vb, a, b, std::move(points), std::move(nodes));
}

// Expects records already opened for change, and at least two points with as many nodes: front()
// and back() are written without a check.
bool edge_model::connect_records(vert_info& va, vert_info& vb, vertex_id a, vertex_id b,
                                 std::vector<node_attr> points, std::vector<node_id> nodes)
{
    // The chain's end points are taken from the end vertices (canonical commits carry zeroed
    // attributes for existing ends).
    points.front() = va.attr;
    points.back() = masked(vb.attr);
    nodes.front() = a;
    nodes.back() = b;
    const std::size_t n = nodes.size();
    auto [e, rec] = place_edge({a, b, std::move(nodes), std::move(points)});
    if (e == 0)
        return false;
    va.edges.push_back({e, 0});
    vb.edges.push_back({e, 1});
    const std::vector<node_id>& chain = rec->nodes;
    for (std::uint32_t i = 1; i + 1 < n; ++i) {
        position place = position::on_edge(e, i);
        auto [it, fresh] = _nodes_d.try_emplace(chain[i], pending<position>{added, place});
        if (!fresh) {
            // A node id with a pending entry may be reused only if this round removed it; the
            // removal and the new place then merge into one change. An id still in use fails the
            // call.
            if (it->second.state != removed)
                return false;
            it->second = {changed, place};
        } else if (_nodes.contains(chain[i])) {
            return false;
        }
    }
    return true;
}

// Inner nodes get the ids base + 1, base + 2 and so on: four points with base 10 give a, 11, 12,
// b.
bool edge_model::connect_new(vertex_id a, vertex_id b, std::vector<node_attr> points, node_id base)
{
    const std::size_t n = points.size();
    if (a == b) {
        // Two points from a vertex back to itself have no inner node, so there is no edge to store
        // and the call succeeds.
        if (n == 2) {
            dbg(1, "**** skipped x-x loop, at ", a);
            return true;
        }
        // a, y, a would link y to a twice; the server refuses such a chain.
        if (n == 3)
            return false;
    }
    std::vector<node_id> nodes(n);
    nodes.front() = a;
    nodes.back() = b;
    for (std::size_t i = 1; i + 1 < n; ++i)
        nodes[i] = base + static_cast<node_id>(i);
    // A chain that returns to its start through new nodes is a cycle; it is kept as two edges
    // so that every edge has two different ends.
    return connect_fix_loops(a, b, std::move(points), std::move(nodes));
}

// For a == b with four or more nodes, the next-to-last node c becomes a vertex: a, 11, 12, a is
// stored as 12, a and a, 11, 12.
bool edge_model::connect_fix_loops(vertex_id a, vertex_id b, std::vector<node_attr> points,
                                   std::vector<node_id> nodes)
{
    if (a != b)
        return connect(a, b, std::move(points), std::move(nodes));
    const std::size_t n = nodes.size();
    if (n < 2 || points.size() != n)
        return false;
    if (n == 2) {
        dbg(1, "**** skipped x-x loop, at ", a);
        return true;
    }
    // The way back would link the same two vertices a second time, so only a to y is kept.
    if (n == 3) {
        node_id y = nodes[1];
        if (y == a)
            return false;
        dbg(1, "**** fixed x-y-x loop, at ", a, " ", y);
        if (add_vert(y, points[1]) == 0)
            return false;
        return connect(a, y, {points[0], points[1]}, {a, y});
    }
    node_id c = nodes[n - 2];
    if (c == a)
        return false;
    dbg(1, "**** fixed long loop 4+, ", a, " ", c);
    // c has to be a vertex first, because connect opens the records of both ends.
    if (add_vert(c, points[n - 2]) == 0)
        return false;
    // The closing edge comes first: it needs the last point, which is popped afterwards.
    if (!connect(c, a, {points[n - 2], points[n - 1]}, {c, a}))
        return false;
    points.pop_back();
    nodes.pop_back();
    return connect(a, c, std::move(points), std::move(nodes));
}

// The node's place and its vertex record go together; an inner node of an edge is refused.
bool edge_model::del_vert_node(node_id n)
{
    position p = node_position(n);
    if (!p.is_vertex())
        return false;
    // A vertex that still has edge ends cannot go: its edges would lose an end.
    const vert_info* v = get_vertex(p.index);
    if (!v || !v->edges.empty())
        return false;
    return del_node(n) && del_vert(n);
}

} // namespace vorn
