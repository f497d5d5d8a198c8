/*
 * Carries positions across model changes and relates or snaps them to nodes. make_anchor records
 * the nodes around a position while the model still holds them; after a change reanchor_position
 * uses that record, or fixup_position follows the edit's own instruction, and both resolve a node
 * through position_of_node. target_edge and snap_pick work on the current model alone. An index
 * packs the point number above 7 fraction bits, so shifting by 7 and dividing by 128 are the same
 * step.
 */
#include "fix/misc/positions.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <cmath>

namespace vorn::fix {

namespace {

// The edge of an on-edge position, when it exists and the index lies on it.
const edge_model::edge_info* edge_of(const Position& pos, const edge_model& m)
{
    const auto it = m._edges.find(pos.edge);
    if (it == m._edges.end())
        return nullptr;
    const auto& e = it->second;
    const std::size_t i = pos.index >> 7;
    // A fraction needs a node after it: on an edge with 3 nodes index 256 is the last node and
    // passes, but 257 would lie beyond it and is refused.
    if (i >= e.nodes.size() || i >= e.points.size() ||
        ((pos.index & 0x7f) && i + 1 >= e.nodes.size()))
        return nullptr;
    return &e;
}

} // namespace

PositionAnchor make_anchor(const Position& pos, const edge_model& m)
{
    if (pos.edge == 0)
        return {pos.index, 0, 0};
    const auto* e = edge_of(pos, m);
    if (!e)
        return {};
    const std::uint32_t i = pos.index >> 7;
    const auto frac = static_cast<std::uint8_t>(pos.index & 0x7f);
    return {e->nodes[i], frac ? e->nodes[i + 1] : 0, frac};
}

Position position_of_node(node_id n, const Position& old, const edge_model& m)
{
    // The fallback keeps the old coordinates and stays set, so a lost node leaves the user at the
    // same place in space, tied to nothing.
    Position free{0, 0, old.x, old.y, old.z, 1};
    const auto it = m._nodes.find(n);
    if (it == m._nodes.end() || !it->second)
        return free;
    const auto p = it->second;
    const node_attr* a = nullptr;
    if (p.edge == 0) {
        const auto v = m._vertices.find(p.index);
        if (v != m._vertices.end())
            a = &v->second.attr;
    } else {
        const auto e = m._edges.find(p.edge);
        if (e != m._edges.end() && p.point() < e->second.points.size())
            a = &e->second.points[p.point()];
    }
    if (!a)
        return free;
    return {p.edge, p.index, a->ipos[0], a->ipos[1], a->ipos[2], 1};
}

Position reanchor_position(const Position& pos, const PositionAnchor& anchor, const edge_model& m)
{
    // No node was recorded, as for a free point, so there is nothing to look up.
    if (anchor.node == 0)
        return pos;
    if (anchor.next_node != 0) {
        // Between two nodes: kept while its edge still joins the same two nodes there (an edge
        // id can be reused by an unrelated edge after an update).
        if (const auto* e = pos.edge != 0 ? edge_of(pos, m) : nullptr) {
            // The anchor must have been made from this same pos: edge_of checks that i + 1 exists
            // only when the index has a fraction, and make_anchor fills next_node only then. If
            // the pair no longer matches, the fraction is dropped and the position moves to the
            // first node.
            const std::uint32_t i = pos.index >> 7;
            if (e->nodes[i] == anchor.node && e->nodes[i + 1] == anchor.next_node)
                return pos;
        }
    }
    return position_of_node(anchor.node, pos, m);
}

Position fixup_position(const Position& pos, const PositionFixup& fixup, const edge_model& m,
                        node_id nid0)
{
    node_id n = 0;
    switch (fixup.kind) {
    case 0:
        return pos;
    case 1:
        // Value 2 with nid0 1000 names node 1002.
        n = fixup.value + nid0;
        break;
    case 3:
        n = fixup.value;
        break;
    default:
        return {};
    }
    if (n == 0)
        return {};
    return position_of_node(n, pos, m);
}

EdgeStretch target_edge(const Position& cur, const Position& tgt, const edge_model& m)
{
    if (!on_model(cur) || !on_model(tgt))
        return {};
    const auto at_vertex = [](const Position& p) { return p.set && p.edge == 0 && p.index != 0; };
    const auto on_edge = [](const Position& p) { return p.set && p.edge != 0; };
    std::uint32_t e = 0;
    if (on_edge(cur) && on_edge(tgt)) {
        e = cur.edge == tgt.edge ? cur.edge : 0;
    } else if (on_edge(cur) && at_vertex(tgt)) {
        e = cur.edge;
    } else if (at_vertex(cur) && on_edge(tgt)) {
        e = tgt.edge;
    } else if (at_vertex(cur) && at_vertex(tgt)) {
        const auto a = m._vertices.find(cur.index);
        const auto b = m._vertices.find(tgt.index);
        if (a == m._vertices.end() || b == m._vertices.end())
            return {};
        // Counting goes on after the first match because two vertices joined by several edges have
        // no single stretch between them; only exactly one match is accepted.
        int matches = 0;
        for (const auto& ra : a->second.edges)
            for (const auto& rb : b->second.edges)
                if (ra.edge == rb.edge && ++matches == 1)
                    e = ra.edge;
        if (matches != 1)
            return {};
    }
    if (e == 0)
        return {};
    const auto it = m._edges.find(e);
    if (it == m._edges.end())
        return {};
    const auto& info = it->second;
    const auto n = static_cast<std::uint32_t>(info.nodes.size());
    // The node index of a position on edge e; false when it is not on it.
    const auto index_on = [&](const Position& p, std::uint32_t& i) {
        if (p.edge != 0) {
            i = p.index / 128;
            return p.edge == e && i < n;
        }
        if (n == 0)
            return false;
        if (p.index == info.left)
            i = 0;
        else if (p.index == info.right)
            i = n - 1;
        else
            return false;
        return true;
    };
    EdgeStretch r{e, 0, 0};
    if (!index_on(cur, r.cur) || !index_on(tgt, r.tgt))
        return {};
    return r;
}

Position snap_pick(const Position& picked, const edge_model& m)
{
    const auto at = [](std::uint32_t edge, std::uint32_t index, const node_attr& a) {
        return Position{edge, index, a.ipos[0], a.ipos[1], a.ipos[2], 1};
    };
    if (picked.edge != 0) {
        const auto& e = m._edges.at(picked.edge);
        const auto n = static_cast<std::uint32_t>(e.nodes.size());
        // Index 704 is exactly halfway after node 5 and stays at 5, while 705 goes to 6. The min
        // below holds a rounded-up result to the last node.
        std::uint32_t k = picked.index / 128 + ((picked.index % 128) > 64 ? 1 : 0);
        k = std::min(k, n - 1);
        const auto first = [&] { return at(0, e.nodes[0], e.points[0]); };
        const auto last = [&] { return at(0, e.nodes[n - 1], e.points[n - 1]); };
        if (k == 0)
            return first();
        if (k == n - 1)
            return last();
        const auto dist = [&](std::uint32_t j) {
            const auto& a = e.points[k];
            const auto& b = e.points[j];
            return std::hypot(a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
        };
        // Distances run from the snapped node, not from the raw pick, and are compared with the
        // radius at each end. The first end is tested first, so it wins when both reach the node.
        if (dist(0) < e.points[0].misc.radius())
            return first();
        if (dist(n - 1) < e.points[n - 1].misc.radius())
            return last();
        return at(picked.edge, k * 128, e.points[k]);
    }
    if (picked.index == 0)
        return {0, 0, picked.x, picked.y, picked.z, 1};
    // Vertices are tried before the node table, so what gets past this lookup must resolve to a
    // point on an edge, as the assertion demands.
    if (const auto v = m._vertices.find(picked.index); v != m._vertices.end())
        return at(0, picked.index, v->second.attr);
    // Any other node lies inside an edge.
    const auto pos2 = m._nodes.at(picked.index);
    vorn_assert(pos2.edge);
    return at(pos2.edge, pos2.point() * 128, m._edges.at(pos2.edge).points.at(pos2.point()));
}

} // namespace vorn::fix
