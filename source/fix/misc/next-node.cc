/*
 * Picks the next node to visit by searching the model in stages, each over one scope and with its
 * own priorities, where a smaller number is better. The public functions differ in their stages;
 * run prepares the distances, calls the stages and returns the best node. The stages offer their
 * candidates to one shared NodeSearchState, and best_at_least skips a later stage once a good
 * enough candidate is known. The order of the stages, their numbers and these tests therefore have
 * to be changed together.
 */
#include "fix/misc/next-node.hh"

#include "fix/misc/node-search.hh"

#include <functional>

namespace vorn::fix {

namespace {

using vertex_id = edge_model::vertex_id;
constexpr std::uint32_t none = NodeSearchState::no_candidate;

// The part of the model a stage looks at.
enum class scope { reachable, same_root, rooted, orphan };

// A test that drops a candidate (node, attributes) before its distance is computed.
using drop_fn = std::function<bool(node_id, const node_attr&)>;

// drop is kept by reference. The empty one that some callers pass as {} is a temporary that lives
// until run returns, so a search must not be kept longer than that.
struct search {
    NodeSearchState st;
    const drop_fn& drop;

    const edge_model& m() const { return st.model; }

    // The callers work out reachable only for that scope and pass false otherwise. With st.root at
    // 0, same_root would match everything without a root, which is why the stages test st.root
    // first.
    bool in_scope(scope s, vertex_id root, bool raised, bool reachable) const
    {
        switch (s) {
        case scope::reachable:
            return reachable;
        case scope::same_root:
            return root == st.root;
        case scope::rooted:
            return root != 0 && passes_raised(m(), raised);
        case scope::orphan:
            return root == 0 && passes_raised(m(), raised);
        }
        return false;
    }

    // Reachable candidates are measured along the graph, those of the other scopes in a straight
    // line. graph is a callable so that it runs only when needed, after drop has let the candidate
    // pass. An empty drop keeps every candidate.
    void offer(scope s, node_id n, std::uint32_t prio, const node_attr& a,
               const std::function<double()>& graph)
    {
        if (drop && drop(n, a))
            return;
        st.offer(n, prio, s == scope::reachable ? graph() : st.spatial_distance(a));
    }

    void terminals(scope s, std::uint32_t prio)
    {
        for (const auto& [id, v] : m()._vertices) {
            // An equal priority goes on, so candidates of the same number still compete; only a
            // better one already found ends the stage.
            if (prio > st.best_prio)
                return;
            if (!is_open_terminal(m(), id, v) ||
                !in_scope(s, v.cc_root, v.raised, s == scope::reachable && st.reachable(id)))
                continue;
            offer(s, id, prio, v.attr, [&, id = id] { return st.graph_distance(id); });
        }
    }

    void frontier(scope s, std::uint32_t prio)
    {
        for (const auto& [id, e] : m()._edges) {
            if (prio > st.best_prio)
                return;
            // The scope is decided for the whole edge, so its points are walked only when the edge
            // belongs to it.
            if (!in_scope(s, e.cc_root, e.raised, s == scope::reachable && st.reachable(e)))
                continue;
            for_each_frontier_point(e, [&](std::size_t k) {
                offer(s, e.nodes[k], prio, e.points[k], [&] { return st.graph_distance(e, k); });
            });
        }
    }

    // Unresolved errors, deferred errors and unfinished state marks with their priorities.
    void props(scope s, std::uint32_t unresolved, std::uint32_t deferred, std::uint32_t unfinished)
    {
        for (const auto& [id, value] : m()._props) {
            if (id.key.empty() || id.key[0] == '.')
                continue;
            std::uint32_t prio = none;
            // An empty error counts as unresolved, the value "deferred" has its own priority, and
            // other values are ignored. A state mark counts only when its node has no error
            // property, so a node with both is judged by its error alone.
            if (id.key == "error")
                prio = value.empty() ? unresolved : value == "deferred" ? deferred : none;
            else if (id.key == "state" && value != "end" &&
                     !m()._props.contains({id.node, "error"}))
                prio = unfinished;
            // Goes on instead of returning, since the next property may have a better priority
            // than this one.
            if (prio == none || prio > st.best_prio)
                continue;
            const edge_model::position p = m()._nodes.at(id.node);
            vorn_assert(p.raw() != 0);
            if (p.edge != 0) {
                const auto& e = m()._edges.at(p.edge);
                const std::size_t k = p.point();
                if (in_scope(s, e.cc_root, e.raised, s == scope::reachable && st.reachable(e)))
                    offer(s, id.node, prio, e.points.at(k),
                          [&] { return st.graph_distance(e, k); });
            } else {
                const auto& v = m()._vertices.at(p.index);
                if (in_scope(s, v.cc_root, v.raised,
                             s == scope::reachable && st.reachable(p.index)))
                    offer(s, id.node, prio, v.attr, [&] { return st.graph_distance(p.index); });
            }
        }
    }

    bool best_at_least(std::uint32_t n) const { return st.best_prio >= n; }
};

// Runs the stages of one search and returns its best node.
template <class Stages>
node_id run(const edge_model& m, node_id current, const node_attr& position, const drop_fn& drop,
            Stages&& stages)
{
    // Without a current node no distances are computed, and the flag tells the stages to leave out
    // the reachable and same-root scopes.
    search s{NodeSearchState(m, position), drop};
    if (current != 0)
        s.st.compute_distances(current);
    stages(s, current != 0);
    s.st.write_lines();
    return s.st.best;
}

} // namespace

node_id find_next_node(const edge_model& m, node_id current, const node_attr& position, bool errors,
                       const std::unordered_set<node_id>& skip, const std::array<double, 6>& box)
{
    // Outside the box shrunk by 6 (a NaN coordinate passes its axis) or in the skip set.
    const drop_fn drop = [&](node_id n, const node_attr& a) {
        const double c[3] = {a.x(), a.y(), a.z()};
        // With bounds 0 and 100 on an axis, 6 and 94 are dropped while 7 and 93 are kept.
        for (int i = 0; i < 3; ++i)
            if (c[i] <= box[i] + 6 || c[i] >= box[3 + i] - 6)
                return true;
        return skip.contains(n);
    };
    // Errors in the first three scopes take 0 to 2, open terminals and frontier points there 3 to
    // 5, and orphans 6 and 7. An error found at 2 therefore closes every stage after it.
    return run(m, current, position, drop, [&](search& s, bool cur) {
        using enum scope;
        if (cur && errors)
            s.props(reachable, 0, none, none);
        if (cur && errors && s.st.root != 0 && s.best_at_least(1))
            s.props(same_root, 1, none, none);
        if (errors && s.best_at_least(2))
            s.props(rooted, 2, none, none);
        if (cur && s.best_at_least(3))
            s.terminals(reachable, 3);
        // Shares its number with the terminals, so a terminal found at 3 does not close this stage
        // and both kinds compete within the scope.
        if (cur && s.best_at_least(3))
            s.frontier(reachable, 3);
        if (cur && s.st.root != 0 && s.best_at_least(4))
            s.terminals(same_root, 4);
        if (cur && s.st.root != 0 && s.best_at_least(4))
            s.frontier(same_root, 4);
        if (s.best_at_least(5))
            s.terminals(rooted, 5);
        if (s.best_at_least(5))
            s.frontier(rooted, 5);
        if (errors && s.best_at_least(6))
            s.props(orphan, 6, none, none);
        if (s.best_at_least(7))
            s.terminals(orphan, 7);
        if (s.best_at_least(7))
            s.frontier(orphan, 7);
    });
}

node_id find_next_node_after_end(const edge_model& m, node_id current, const node_attr& position)
{
    return run(m, current, position, {}, [&](search& s, bool cur) {
        using enum scope;
        if (cur)
            s.terminals(reachable, 0);
        if (cur)
            s.frontier(reachable, 0);
        if (cur && s.st.root != 0 && s.best_at_least(2))
            s.terminals(same_root, 2);
        if (cur && s.st.root != 0 && s.best_at_least(2))
            s.frontier(same_root, 2);
        if (s.best_at_least(4))
            s.terminals(rooted, 4);
        if (s.best_at_least(4))
            s.frontier(rooted, 4);
        if (s.best_at_least(6))
            s.terminals(orphan, 6);
        if (s.best_at_least(6))
            s.frontier(orphan, 6);
        // Runs only when no terminal or frontier point was found, as one would have left a
        // priority of 6 or less. Within this stage an unresolved error at 1 beats deferred errors
        // and unfinished marks at 7.
        if (cur && s.best_at_least(7))
            s.props(reachable, 1, 7, 7);
        if (cur && s.st.root != 0 && s.best_at_least(8))
            s.props(same_root, 3, 8, 8);
        if (s.best_at_least(9))
            s.props(rooted, 5, 9, 9);
        if (s.best_at_least(10))
            s.props(orphan, 7, 10, 10);
    });
}

node_id find_next_error(const edge_model& m, node_id current, const node_attr& position)
{
    // A deferred error found at 3 leaves the same-root and rooted stages open, because an
    // unresolved one there ranks better at 1 or 2. It closes the orphan stage, whose best number
    // is 6.
    return run(m, current, position, {}, [&](search& s, bool cur) {
        using enum scope;
        if (cur)
            s.props(reachable, 0, 3, 3);
        if (cur && s.st.root != 0 && s.best_at_least(1))
            s.props(same_root, 1, 4, 4);
        if (s.best_at_least(2))
            s.props(rooted, 2, 5, 5);
        if (s.best_at_least(6))
            s.props(orphan, 6, 7, 7);
    });
}

} // namespace vorn::fix
