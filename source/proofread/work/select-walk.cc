/*
 * Finds the nodes that a rubber band selects by growing runs from the picked nodes and keeping the
 * largest. Each run starts with a seed, which queues walks along edges; a walk that reaches an
 * edge's end queues the edges of the vertex there. One walker serves the whole pass, and its seen
 * map outlives the single run, so a node taken or turned down once is not taken by a later run. In
 * that map false means picked but not yet taken, true means settled.
 */
#include "proofread/work/select-walk.hh"

#include <algorithm>

namespace vorn::proofread {

bool SelectionView::inside(const node_attr& a) const
{
    float v[3];
    // The subtraction is done in double before narrowing, so points near the origin keep their
    // precision in float.
    for (int c = 0; c < 3; ++c)
        v[c] = static_cast<float>(node_attr::ipos_to_double(a.ipos[c]) -
                                  node_attr::ipos_to_double(origin[c]));
    float out[4];
    // The matrix is stored by columns, so row r reads elements r, 4 + r, 8 + r and 12 + r; the
    // last is the translation, for a w of 1.
    for (int r = 0; r < 4; ++r)
        out[r] = matrix[r] * v[0] + matrix[4 + r] * v[1] + matrix[8 + r] * v[2] + matrix[12 + r];
    const float x = out[0] / out[3], y = out[1] / out[3], z = out[2] / out[3];
    // Written as the inside test, so that a NaN falls outside.
    return x0 <= x && x <= x1 && y0 <= y && y <= y1 && -1 <= z && z <= 1;
}

bool SelectWalk::seed(node_id n)
{
    const auto place = _m._nodes.find(n);
    if (place == _m._nodes.end() || !place->second)
        return false;
    // An id not yet in the map is entered as false here. The reference stays valid because nothing
    // below adds to the map.
    auto& taken = _seen[n];
    if (taken)
        return false;
    const auto p = place->second;
    if (p.edge == 0) {
        const auto v = _m._vertices.find(p.index);
        if (v == _m._vertices.end())
            return false;
        taken = true;
        result.push_back({n, v->second.attr});
        push_vertex_edges(p.index);
        return true;
    }
    const auto e = _m._edges.find(p.edge);
    if (e == _m._edges.end() || p.point() >= e->second.points.size())
        return false;
    taken = true;
    result.push_back({n, e->second.points[p.point()]});
    // Both walks step before they take a node, so the seed, already in the result, is not taken
    // twice.
    _queue.push_back({p.point(), 1, p.edge});
    _queue.push_back({p.point(), 0, p.edge});
    return true;
}

void SelectWalk::push_vertex_edges(edge_model::vertex_id v)
{
    const auto it = _m._vertices.find(v);
    if (it == _m._vertices.end())
        return;
    for (const auto& r : it->second.edges) {
        // With dir 0 the walk leaves from the edge's first point towards its last. Otherwise it
        // leaves from the last point, given as -1 because the length is only looked up when the
        // walk runs.
        if (r.dir == 0)
            _queue.push_back({0, 0, r.edge});
        else
            _queue.push_back({-1, 1, r.edge});
    }
}

void SelectWalk::select_walk()
{
    while (!_queue.empty()) {
        const Item item = _queue.front();
        _queue.pop_front();
        const auto it = _m._edges.find(item.edge);
        if (it == _m._edges.end())
            continue;
        const auto& e = it->second;
        const auto n = static_cast<std::int64_t>(std::min(e.nodes.size(), e.points.size()));
        // For an edge without nodes, -1 turns into n - 1 = -1 and the range check drops the item.
        std::int64_t i = item.start == -1 ? n - 1 : item.start;
        if (i < 0 || i >= n)
            continue;
        for (;;) {
            if (item.dir == 1) {
                if (i == 0) {
                    push_vertex_edges(e.left);
                    break;
                }
                --i;
            } else {
                if (i == n - 1) {
                    push_vertex_edges(e.right);
                    break;
                }
                ++i;
            }
            const node_id id = e.nodes[static_cast<std::size_t>(i)];
            const node_attr& a = e.points[static_cast<std::size_t>(i)];
            // A new id is entered as true even if it then falls outside, so it is projected once
            // per pass. A value of true ends the walk, which also stops it on loops; false is a
            // picked node and is taken without projecting.
            const auto [seen, added] = _seen.try_emplace(id, true);
            if (added) {
                if (!_view.inside(a))
                    break;
            } else if (seen->second) {
                break;
            } else {
                seen->second = true;
            }
            result.push_back({id, a});
        }
    }
}

std::vector<SelectedNode> select_largest_run(const edge_model& m, const SelectionView& view,
                                             const std::vector<node_id>& picked)
{
    SelectWalk walk(m, view);
    // All picks are entered before the first seed, so that a run reaching another pick recognises
    // it.
    for (node_id n : picked)
        walk.add_picked(n);
    std::vector<SelectedNode> best;
    for (node_id n : picked) {
        walk.result.clear();
        if (!walk.seed(n))
            continue;
        walk.select_walk();
        // Strictly greater keeps the earlier run on a tie: sizes 3, 5, 5 select the second. The
        // swapped-out nodes are cleared at the next turn.
        if (walk.result.size() > best.size())
            best.swap(walk.result);
    }
    return best;
}

} // namespace vorn::proofread
