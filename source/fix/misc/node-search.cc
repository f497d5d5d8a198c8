/*
 * Provides what a next-place search builds on: the test for an open end, the attributes behind a
 * node id, and the running best candidate. compute_distances must fill distmap before
 * graph_distance reads it, while spatial_distance needs only the query position. offer updates the
 * best candidate and queues its line, which write_lines later sends out and clears.
 */
#include "fix/misc/node-search.hh"

#include "vorn/assert.hh"

#include <cmath>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <utility>

namespace vorn::fix {

bool is_open_terminal(const edge_model& m, edge_model::vertex_id id, const edge_model::vert_info& v)
{
    return v.edges.size() <= 1 && !m._props.contains({id, "state"});
}

const node_attr& node_attributes(const edge_model& m, node_id n)
{
    const edge_model::position p = m._nodes.at(n);
    vorn_assert(p.raw() != 0);
    return m.position_attr(p);
}

void NodeSearchState::offer(node_id node, std::uint32_t prio, double dist)
{
    vorn_assert(prio <= best_prio);
    char buf[400];
    const int len = std::snprintf(buf, sizeof buf, "%u %lf @%u\n", prio, dist, node);
    // snprintf returns the length it wanted, not the length it stored, so the count is capped at
    // what buf holds before its closing zero.
    lines.append(buf, static_cast<std::size_t>(std::min<int>(len, sizeof buf - 1)));
    if (prio < best_prio) {
        best = node;
        best_prio = prio;
        best_dist = dist;
    } else if (dist < best_dist) {
        best = node;
        best_dist = dist;
    }
}

void NodeSearchState::compute_distances(node_id c)
{
    // emplace below keeps a value already present, so entries from an earlier start node would
    // block the new ones.
    vorn_assert(distmap.empty());
    const edge_model::position p = model._nodes.at(c);
    std::deque<std::pair<edge_model::vertex_id, double>> todo;
    if (p.edge != 0) {
        const auto& e = model._edges.at(p.edge);
        const double k = p.point();
        const double last = double(e.points.size()) - 1;
        root = e.cc_root;
        // With 11 points and c at point 4 the ends get -4 and -6. Distances further out build on
        // fabs(d), so the sign stays on these two.
        todo.emplace_back(e.left, -k);
        todo.emplace_back(e.right, -(last - k));
    } else {
        vorn_assert(p.index != 0);
        root = model._vertices.at(p.index).cc_root;
        todo.emplace_back(p.index, 0.0);
    }
    std::unordered_set<edge_model::edge_id> traversed;
    while (!todo.empty()) {
        const auto [v, d] = todo.front();
        todo.pop_front();
        if (!distmap.emplace(v, d).second)
            continue;
        for (const auto& ref : model._vertices.at(v).edges) {
            if (!traversed.insert(ref.edge).second)
                continue;
            const auto& e = model._edges.at(ref.edge);
            todo.emplace_back(ref.dir == 0 ? e.right : e.left,
                              std::fabs(d) + (double(e.points.size()) - 1));
        }
    }
}

double NodeSearchState::graph_distance(edge_model::vertex_id v) const
{
    return std::fabs(distmap.at(v));
}

double NodeSearchState::graph_distance(const edge_model::edge_info& e, std::size_t k) const
{
    const double dl = distmap.at(e.left), dr = distmap.at(e.right);
    // Two negative ends mean the current node's own edge: with -4 and -6, point 7 is |4 - 7| = 3
    // away. Elsewhere the end values are interpolated: ends 6 and 16 with 11 points put point 5 at
    // 11.
    if (dl < 0 && dr < 0)
        return std::fabs(std::fabs(dl) - double(k));
    return std::fabs(dl) +
           (std::fabs(dr) - std::fabs(dl)) * double(k) / (double(e.points.size()) - 1);
}

double NodeSearchState::spatial_distance(const node_attr& a) const
{
    return std::hypot(a.x() - position.x(), a.y() - position.y(), a.z() - position.z());
}

void NodeSearchState::write_lines()
{
    if (!lines.empty())
        std::fwrite(lines.data(), 1, lines.size(), stderr);
    lines.clear();
}

} // namespace vorn::fix
