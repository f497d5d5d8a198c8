/*
 * Picks a place to work on from a caller-supplied random number, so the same number on the same
 * unchanged model gives the same choice. Without a filter an isolated error may be returned first;
 * otherwise candidates are gathered from edges and open vertices and drawn until the filter
 * accepts one. The result is 0 when none is left.
 */
#include "fix/misc/random-pick.hh"

#include "fix/misc/node-search.hh"
#include "vorn/print.hh"

#include <vector>

namespace vorn::fix {

namespace {

// The raw coordinates of a and b differ by at most 40 um on every axis (32-bit wrap-around).
bool near(const node_attr& a, const node_attr& b)
{
    for (int i = 0; i < 3; ++i) {
        const auto d =
            static_cast<std::uint32_t>(a.ipos[i]) - static_cast<std::uint32_t>(b.ipos[i]);
        // Shifting by 40960 folds both bounds into one unsigned test: a difference of -40960
        // becomes 0 and passes, 40960 becomes 81920 and passes, 40961 fails.
        if (!(d + 40960u < 81921u))
            return false;
    }
    return true;
}

// An unresolved error that stands alone: nothing that needs work lies near it.
node_id lone_error(const edge_model& m, std::uint32_t random)
{
    std::vector<node_id> errors;
    for (const auto& [id, value] : m._props) {
        if (id.key != "error" || !value.empty())
            continue;
        if (m._raised) {
            const edge_model::position p = m._nodes.at(id.node);
            const bool raised =
                p.edge != 0 ? m._edges.at(p.edge).raised : m._vertices.at(p.index).raised;
            if (!raised)
                continue;
        }
        errors.push_back(id.node);
    }
    if (errors.empty())
        return 0;
    // Only one error is drawn. If it turns out not to stand alone, no other is tried and the
    // caller goes on to its ordinary candidates.
    const node_id e = errors[random % errors.size()];
    const node_attr& p = node_attributes(m, e);
    for (const auto& [id, edge] : m._edges)
        for (const auto& a : edge.points)
            if (!is_examined(a) && near(a, p))
                return 0;
    for (const auto& [id, v] : m._vertices)
        if (is_open_terminal(m, id, v) && near(v.attr, p))
            return 0;
    return e;
}

} // namespace

node_id pick_random_node(const edge_model& m, bool errors_first, std::uint32_t random,
                         const position_filter& filter)
{
    if (errors_first && !filter)
        if (node_id e = lone_error(m, random))
            return e;

    std::vector<node_id> cands;
    for (const auto& [id, e] : m._edges) {
        if (!passes_raised(m, e.raised))
            continue;
        for (std::size_t k = 0; k < e.points.size(); ++k)
            if (!is_examined(e.points[k])) {
                if (e.nodes[k] != 0)
                    cands.push_back(e.nodes[k]);
                // Stopping at the first unexamined point lets an edge add at most one candidate,
                // however long its unexamined part is.
                break;
            }
    }
    for (const auto& [id, v] : m._vertices)
        if (passes_raised(m, v.raised) && is_open_terminal(m, id, v))
            cands.push_back(id);

    while (!cands.empty()) {
        const std::size_t n = cands.size();
        const std::size_t i = random % n;
        const node_id c = cands[i];
        print(2, "random seed ", c, "/", n);
        if (!filter)
            return c;
        const node_attr& a = node_attributes(m, c);
        if (filter(a.x(), a.y(), a.z()))
            return c;
        // Moving the last candidate into the gap makes the list shrink with each refusal, so the
        // loop ends. The same random number is reduced again: 7 picks index 2 of 5, then index 3
        // of 4.
        cands[i] = cands.back();
        cands.pop_back();
    }
    return 0;
}

} // namespace vorn::fix
