/*
 * Works out what the tracing edits need without changing the model: an intensity window, position
 * fix-ups, a patch and a list of nodes to mark. The functions share no state, and the results are
 * plain values for the caller to apply.
 */
#include "fix/misc/tracing-deltas.hh"

#include <algorithm>
#include <string>

namespace vorn::fix {

std::array<double, 2> connect_window(const std::array<double, 2>& range,
                                     const std::array<double, 2>& limits, cube_type type)
{
    const double lo = range[0], hi = range[1];
    const double scale = type == cube_type::u16 ? 65535.0 : 255.0;
    // Range 50..150 with limits 0.2 and 0.5 on an 8-bit cube gives 70/255 and 100/255.
    return {(limits[0] * (hi - lo) + lo) / scale, ((limits[1] - 1) * (hi - lo) + hi) / scale};
}

PositionFixup near_end_fixup(const path_delta& path)
{
    return path.left.is_node() ? PositionFixup{3, path.left.first} : PositionFixup{1, 0};
}

PositionFixup far_end_fixup(const path_delta& path)
{
    if (path.right.is_node())
        return {3, path.right.first};
    const auto n = static_cast<std::uint32_t>(path.nodes.size());
    return {1, path.left.is_node() ? n - 2 : n - 1};
}

delta<delta_type::add_patch_> attach_delta(const path_delta& path, int type)
{
    delta<delta_type::add_patch_> d;
    if (path.left.first != 0)
        d.links.push_back({1, path.left});
    // The unsigned cast turns a negative type into a huge number, so -1 also becomes 31.
    const auto swc = std::min(static_cast<unsigned>(type), 31u);
    for (std::size_t i = 0; i < path.nodes.size(); ++i) {
        node_attr a = path.nodes[i];
        a.misc.set_type(swc);
        // Nodes of the patch count from 1, so i names the predecessor and 0 leaves the first node
        // without one.
        d.nodes.push_back({a, static_cast<std::uint32_t>(i)});
    }
    // Only the node: the mark's owner reads no point on a link after it.
    d.props.push_back({static_cast<node_id>(path.nodes.size()),
                       "root=attach@" + std::to_string(path.right.first)});
    return d;
}

ExaminePlan examine_plan(const edge_model& m, const Position& cur, const Position& tgt,
                         const std::vector<node_id>& selection)
{
    ExaminePlan plan;
    const EdgeStretch s = target_edge(cur, tgt, m);
    // A selection takes precedence over the stretch, even when both positions share an edge.
    if (s.edge != 0 && selection.empty()) {
        const auto& e = m._edges.at(s.edge);
        const int step = s.tgt >= s.cur ? 1 : -1;
        // Both ends are included, so the exit test follows the visit: from 5 to 3 it sees 5, 4, 3.
        // A bound check on the unsigned i would fail when descending to 0.
        for (std::uint32_t i = s.cur;; i += step) {
            if (!e.points.at(i).misc.proofread())
                plan.nodes.push_back(e.nodes.at(i));
            if (i == s.tgt)
                break;
        }
        if (plan.nodes.empty()) {
            plan.what = ExaminePlan::kind::move;
            return plan;
        }
        plan.what = ExaminePlan::kind::commit;
        plan.cur = {3, e.nodes.at(s.tgt)};
        plan.tgt = {2, 0};
        return plan;
    }
    // A node selected twice is listed twice.
    for (node_id n : selection) {
        const auto it = m._nodes.find(n);
        if (it != m._nodes.end() && !m.position_attr(it->second).misc.proofread())
            plan.nodes.push_back(n);
    }
    if (plan.nodes.empty())
        return plan;
    // Here the current position's fix-up keeps its default, unlike on a stretch.
    plan.what = ExaminePlan::kind::commit;
    plan.tgt = {2, 0};
    return plan;
}

} // namespace vorn::fix
