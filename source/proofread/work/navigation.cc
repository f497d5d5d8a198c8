/*
 * Maps positions, picks and skipped nodes onto one another through the model's edge, vertex and
 * node tables. A position with edge 0 carries a vertex or node id in its index; otherwise the
 * index counts 128 steps per point of that edge. The picking and skipping functions return an
 * empty optional when there is nowhere to go, so callers test the result before storing it.
 * Skipping first fills the caller's set and then runs the same search that plain stepping uses, so
 * the set has to live as long as its nodes are to be passed over.
 */
#include "proofread/work/navigation.hh"

#include "fix/misc/next-node.hh"

#include <algorithm>
#include <cmath>

namespace vorn::proofread {

namespace {

// The last field sets the position's set word to 1; node_at answers 0 for a position where it is
// 0.
Position at(std::uint32_t edge, std::uint32_t index, const node_attr& a)
{
    return {edge, index, a.ipos[0], a.ipos[1], a.ipos[2], 1};
}

} // namespace

std::string node_text(std::uint64_t pair, const edge_model& m)
{
    // The narrowing cast keeps the low half of the word, the shift brings down the high half. A
    // pair with 3 low and 5 high reads "@3-5".
    const auto first = static_cast<node_id>(pair);
    const auto second = static_cast<node_id>(pair >> 32);
    if (first == 0)
        return "@" + std::to_string(second);
    std::string out = "@" + std::to_string(first);
    if (second != 0)
        out += "-" + std::to_string(second);
    if (const auto it = m._props.find(prop_id{first, "error"}); it != m._props.end())
        out += "\nerror=" + it->second;
    return out;
}

node_id node_at(const Position& p, const edge_model& m)
{
    if (!p.set)
        return 0;
    // The division drops the fraction: index 300 is 2 * 128 + 44 and gives nodes[2]. The bound is
    // checked against the current node list, because a position may outlast the edge it was made
    // for.
    if (p.edge != 0) {
        const auto it = m._edges.find(p.edge);
        if (it == m._edges.end() || p.index / 128 >= it->second.nodes.size())
            return 0;
        return it->second.nodes[p.index / 128];
    }
    return m._vertices.contains(p.index) ? p.index : 0;
}

// The editor's snap_pick checks the end vertices' radius on every edge and throws for stale
// ids; the proofreader checks it only on edges of more than six points and drops stale picks.
std::optional<Position> pick_target(const Position& pick, const edge_model& m)
{
    if (pick.edge != 0) {
        // Points and nodes are read by the same subscript below, so an edge whose two lists differ
        // in length is dropped along with a missing or empty one. This also keeps n - 1 from
        // wrapping.
        const auto it = m._edges.find(pick.edge);
        if (it == m._edges.end() || it->second.points.empty() ||
            it->second.points.size() != it->second.nodes.size())
            return std::nullopt;
        const auto& e = it->second;
        const auto n = static_cast<std::uint32_t>(e.points.size());
        // Index 300 has fraction 44 and stays at point 2, index 330 has fraction 74 and goes to
        // point 3. The minimum holds a fraction past the last point at n - 1.
        const std::uint32_t i =
            std::min(pick.index / 128 + (pick.index % 128 > 64 ? 1u : 0u), n - 1);
        // The ends become vertex positions: edge 0, with the end node's id as the index.
        const auto first = at(0, e.nodes[0], e.points[0]);
        const auto last = at(0, e.nodes[n - 1], e.points[n - 1]);
        if (i == 0)
            return first;
        if (i == n - 1)
            return last;
        // Distances are measured from the snapped point i, not from the raw pick, and the first
        // end wins when both radii reach it.
        if (n > 6) {
            const auto dist = [&](std::uint32_t j) {
                const auto& a = e.points[i];
                const auto& b = e.points[j];
                return std::hypot(a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
            };
            if (dist(0) < e.points[0].misc.radius())
                return first;
            if (dist(n - 1) < e.points[n - 1].misc.radius())
                return last;
        }
        return at(pick.edge, i * 128, e.points[i]);
    }
    if (pick.index == 0)
        return pick;
    if (const auto v = m._vertices.find(pick.index); v != m._vertices.end())
        return at(0, pick.index, v->second.attr);
    // The id is no vertex, so it can only be a node inside an edge; a node entry with edge 0 here
    // would name a vertex that was not found.
    const auto place = m._nodes.find(pick.index);
    if (place == m._nodes.end() || place->second.edge == 0)
        return std::nullopt;
    const auto e = m._edges.find(place->second.edge);
    if (e == m._edges.end() || place->second.point() >= e->second.points.size())
        return std::nullopt;
    return at(place->second.edge, place->second.index, e->second.points[place->second.point()]);
}

std::optional<Position> next_node_position(const edge_model& m, const Position& cur, int tier,
                                           const std::unordered_set<node_id>& skipped,
                                           const std::array<double, 6>& box)
{
    const node_id next =
        vorn::fix::find_next_node(m, node_at(cur, m), point_of(cur), tier <= 2, skipped, box);
    if (next == 0)
        return std::nullopt;
    return vorn::fix::position_of_node(next, cur, m);
}

std::optional<Position> skip_current_node(const edge_model& m, const Position& cur,
                                          const Position& tgt, int tier,
                                          std::unordered_set<node_id>& skipped,
                                          const std::array<double, 6>& box)
{
    // node_at gives 0 for a free point, and 0 is kept out of the set.
    if (const node_id n = node_at(cur, m); n != 0)
        skipped.insert(n);
    const auto span = vorn::fix::target_edge(cur, tgt, m);
    if (span.edge != 0) {
        const auto& nodes = m._edges.at(span.edge).nodes;
        // The current position may lie on either side of the target, and hi + 1 makes the range
        // include both ends: current 7 and target 4 add nodes 4 to 7.
        const auto [lo, hi] = std::minmax(span.cur, span.tgt);
        skipped.insert(nodes.begin() + lo, nodes.begin() + hi + 1);
    }
    return next_node_position(m, cur, tier, skipped, box);
}

} // namespace vorn::proofread
