/*
 * Builds the node list and the property list of a deletion, either for a stretch of one edge or
 * for a free selection. A run names its nodes in order with both ends, and an end written twice
 * marks a node that goes entirely. For a selection, selection_runs needs add for every node, then
 * cover for every node, then finish once, since its walks tell selected from unselected nodes by
 * the counters.
 */
#include "fix/misc/delete-nodes.hh"

#include <algorithm>
#include <cassert>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vorn::fix {
namespace {

// Every property of the nodes deleted entirely, sorted by node and then by key.
std::vector<prop_entry> props_of(const edge_model& m, const std::unordered_set<node_id>& gone)
{
    std::vector<prop_entry> out;
    for (const auto& [id, value] : m._props)
        if (gone.contains(id.node))
            out.push_back({id.node, id.key});
    // Sorting makes the result independent of the order in which the model stores its properties.
    std::sort(out.begin(), out.end(), [](const prop_entry& a, const prop_entry& b) {
        return std::tie(a.node, a.text) < std::tie(b.node, b.text);
    });
    return out;
}

// True for an existing vertex with at most one edge, which has no other edge to stay for when a
// stretch at it is deleted.
bool lone_vertex(const edge_model& m, const Position& p)
{
    if (!p.set || p.edge != 0 || p.index == 0)
        return false;
    const auto it = m._vertices.find(p.index);
    return it != m._vertices.end() && it->second.edges.size() <= 1;
}

// The runs of a selection: each selected node has a counter of the links and nodes still to be
// covered (3 inside an edge, 1 plus its edges at a vertex); a run covers what it walks over.
class selection_runs {
public:
    explicit selection_runs(const edge_model& m) : _m(m) {}

    void add(node_id n)
    {
        if (_cnt.contains(n))
            return;
        const auto p = _m._nodes.at(n);
        _cnt[n] = p.edge != 0 ? 3 : 1 + static_cast<int>(_m._vertices.at(p.index).edges.size());
    }

    void cover(node_id n)
    {
        // An earlier run has already walked over this node and used up its counter.
        if (_cnt.at(n) == 0)
            return;
        const auto p = _m._nodes.at(n);
        if (p.edge != 0) {
            _cnt[n] -= 3;
            run(p.edge, p.point());
            return;
        }
        const auto& v = _m._vertices.at(p.index);
        // There is no link to walk, so the vertex forms a run of one node.
        if (v.edges.empty()) {
            _cnt[n] -= 1;
            _nodes.push_back(n);
            _nodes.push_back(0);
            return;
        }
        for (const auto& r : v.edges) {
            // Pay for this link first and take it back when run finds nothing new. That happens
            // when the neighbour was covered from its own side, in a walk that already paid for
            // the link.
            _cnt[n] -= 1;
            const auto& e = _m._edges.at(r.edge);
            const auto k = r.dir == 0 ? 0u : static_cast<std::uint32_t>(e.nodes.size() - 1);
            if (!run(r.edge, k))
                _cnt[n] += 1;
        }
    }

    std::vector<node_id> finish()
    {
        assert(!_nodes.empty());
        // The last run may have left a closing 0; it leaves none when it ended in a doubled node.
        if (_nodes.back() == 0)
            _nodes.pop_back();
        assert(!_nodes.empty());
        assert(std::all_of(_cnt.begin(), _cnt.end(), [](const auto& c) { return c.second == 0; }));
        return std::move(_nodes);
    }

private:
    // The run through index k of edge e; false when it has fewer than two nodes.
    bool run(edge_model::edge_id e, std::uint32_t k)
    {
        const auto& edge = _m._edges.at(e);
        const std::span<const node_id> nn(edge.nodes);
        const auto n = static_cast<std::uint32_t>(nn.size());
        std::uint32_t first = 0;
        // Walk back from k, whose own share the caller has already paid. An unselected node ends
        // the run and belongs to it; a node already at 0 ends it and does not. A selected end
        // vertex pays 1 for this link, an inner node its full 3.
        for (std::uint32_t b = k; b-- > 0;) {
            const auto it = _cnt.find(nn[b]);
            if (it == _cnt.end()) {
                first = b;
                break;
            }
            if (it->second == 0) {
                first = b + 1;
                break;
            }
            if (b == 0) {
                it->second -= 1;
                first = 0;
                break;
            }
            it->second -= 3;
        }
        std::uint32_t last = k;
        // The same walk forward. With nodes 1 to 5 on the edge and only 3 selected, first is 1 and
        // last is 3, giving the run 2 3 4.
        for (std::uint32_t t = k + 1; t < n; ++t) {
            const auto it = _cnt.find(nn[t]);
            if (it == _cnt.end()) {
                last = t;
                break;
            }
            if (it->second == 0) {
                last = t - 1;
                break;
            }
            if (t == n - 1) {
                it->second -= 1;
                last = t;
                break;
            }
            it->second -= 3;
        }
        if (last < first + 1)
            return false;
        // A counter of 1 means that the links of the vertex are covered and only the vertex itself
        // is left, so its node is written twice. An unselected end has no counter and is written
        // once.
        if (first == 0)
            if (const auto it = _cnt.find(nn[0]); it != _cnt.end()) {
                assert(it->second > 0);
                if (it->second == 1) {
                    it->second = 0;
                    _nodes.push_back(nn[0]);
                }
            }
        _nodes.insert(_nodes.end(), nn.begin() + first, nn.begin() + last + 1);
        if (last == n - 1)
            if (const auto it = _cnt.find(nn[n - 1]); it != _cnt.end()) {
                assert(it->second > 0);
                if (it->second == 1) {
                    it->second = 0;
                    _nodes.push_back(nn[n - 1]);
                    return true;
                }
            }
        _nodes.push_back(0);
        return true;
    }

    const edge_model& _m;
    std::unordered_map<node_id, int> _cnt;
    std::vector<node_id> _nodes;
};

} // namespace

std::optional<delta<delta_type::del_patch_>>
delete_stretch_delta(const edge_model& m, const Position& cur, const Position& tgt)
{
    const auto s = target_edge(cur, tgt, m);
    // Past this test the list holds at least two nodes, which begin() + 1 and end() - 1 below rely
    // on.
    if (s.cur == s.tgt)
        return std::nullopt;
    const auto& e = m._edges.at(s.edge);
    std::vector<node_id> nodes;
    // Writing a lone end twice moves it into the range taken for gone: 7 7 8 9 yields 7 and 8,
    // while 7 8 9 yields only 8.
    if (lone_vertex(m, cur))
        nodes.push_back(cur.index);
    for (std::uint32_t i = s.cur;; i = s.cur < s.tgt ? i + 1 : i - 1) {
        nodes.push_back(e.nodes.at(i));
        // Tested after the push, so that the target is included and a walk down to index 0 stops
        // before i can wrap.
        if (i == s.tgt)
            break;
    }
    if (lone_vertex(m, tgt))
        nodes.push_back(tgt.index);
    const std::unordered_set<node_id> gone(nodes.begin() + 1, nodes.end() - 1);
    return delta<delta_type::del_patch_>{props_of(m, gone), std::move(nodes)};
}

delta<delta_type::del_patch_> delete_selection_delta(const edge_model& m,
                                                     const std::vector<node_id>& selection)
{
    selection_runs runs(m);
    // All counters have to exist before the first walk, or a node not yet added would be taken for
    // an unselected one and end a run too early.
    for (node_id n : selection)
        runs.add(n);
    for (node_id n : selection)
        runs.cover(n);
    const std::unordered_set<node_id> gone(selection.begin(), selection.end());
    return {props_of(m, gone), runs.finish()};
}

} // namespace vorn::fix
