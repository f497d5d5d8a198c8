#include "export/traversal.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace vorn::exporter {

namespace {

// Where each node lies, and its neighbours, in the committed layer. Node ids are usually
// dense: then flat tables indexed by id hold each node's place, each vertex and each edge,
// filled by one pass over each hash table, because looking every node up in the hash tables on
// the walk costs a cache miss or two per node. Sparse ids keep the hash tables.
class node_index {
public:
    // Fills ids with every node id of the model, in decreasing order.
    node_index(const edge_model& m, std::vector<node_id>& ids) : _m(m)
    {
        const std::size_t n = m._nodes.size();
        ids.reserve(2 * n);
        for (const auto& [id, pos] : m._nodes) {
            if (id >= dense_limit(n)) {
                _dense = false;
                _places = {};
                break;
            }
            if (id >= _places.size())
                _places.resize(std::size_t{id} + 1);
            _places[id] = pos;
        }
        if (!_dense) {
            for (const auto& [id, pos] : m._nodes)
                ids.push_back(id);
            std::sort(ids.begin(), ids.end(), std::greater<>());
            return;
        }
        for (std::size_t id = _places.size(); id-- > 0;) {
            if (_places[id])
                ids.push_back(static_cast<node_id>(id));
        }
        _vertices.resize(_places.size());
        for (const auto& [id, v] : m._vertices) {
            if (id < _vertices.size())
                _vertices[id] = &v;
        }
        for (const auto& [id, e] : m._edges) {
            if (id >= dense_limit(m._edges.size())) {
                _edges = {};
                break;
            }
            if (id >= _edges.size())
                _edges.resize(std::size_t{id} + 1);
            _edges[id] = &e;
        }
    }

    bool dense() const { return _dense; }
    // One more than the largest id (dense ids only).
    std::size_t id_end() const { return _places.size(); }

    // The node's attributes and neighbours (unsorted). Throws std::out_of_range for an id the
    // model lacks.
    const node_attr& find(node_id x, std::vector<node_id>& out)
    {
        out.clear();
        edge_model::position pos = place(x);
        if (pos.edge != 0) {
            const auto& e = edge(pos.edge);
            std::size_t k = pos.point();
            vorn_assert(k < e.nodes.size() && k < e.points.size());
            if (k + 1 < e.nodes.size())
                out.push_back(e.nodes[k + 1]);
            if (k > 0)
                out.push_back(e.nodes[k - 1]);
            return e.points[k];
        }
        vorn_assert(pos.index != 0);
        const auto& v = vertex(pos.vertex());
        for (const auto& ref : v.edges) {
            const auto& e = edge(ref.edge);
            std::size_t n = e.nodes.size();
            vorn_assert(n >= 2);
            out.push_back(ref.dir ? e.nodes[n - 2] : e.nodes[1]);
        }
        return v.attr;
    }

private:
    static std::size_t dense_limit(std::size_t count) { return 2 * count + 1024; }

    [[noreturn]] static void missing() { throw std::out_of_range("node without place"); }

    edge_model::position place(node_id x) const
    {
        if (!_dense)
            return _m._nodes.at(x);
        if (x >= _places.size() || !_places[x])
            missing();
        return _places[x];
    }

    const edge_model::vert_info& vertex(edge_model::vertex_id id) const
    {
        if (!_dense)
            return _m._vertices.at(id);
        if (id >= _vertices.size() || !_vertices[id])
            missing();
        return *_vertices[id];
    }

    const edge_model::edge_info& edge(edge_model::edge_id id) const
    {
        if (_edges.empty())
            return _m._edges.at(id);
        if (id >= _edges.size() || !_edges[id])
            missing();
        return *_edges[id];
    }

    const edge_model& _m;
    bool _dense = true;
    std::vector<edge_model::position> _places;
    std::vector<const edge_model::vert_info*> _vertices;
    std::vector<const edge_model::edge_info*> _edges;
};

node_attr masked(node_attr a)
{
    a.misc = misc_attr(a.misc.word() & misc_attr::commit_mask);
    return a;
}

// The visit state of each node: unseen, a root not yet processed, or processed; a flat table
// for dense ids, else a hash map.
class visit_map {
public:
    enum state : std::uint8_t { unseen = 0, root = 1, done = 2 };

    explicit visit_map(const node_index& index)
    {
        _dense = index.dense();
        if (_dense)
            _flat.assign(index.id_end(), unseen);
    }
    state get(node_id id) const
    {
        if (_dense)
            return id < _flat.size() ? static_cast<state>(_flat[id]) : unseen;
        auto it = _map.find(id);
        return it == _map.end() ? unseen : it->second;
    }
    void set(node_id id, state s)
    {
        if (_dense) {
            if (id >= _flat.size())
                throw std::out_of_range("node without place");
            _flat[id] = s;
        } else {
            _map[id] = s;
        }
    }

private:
    bool _dense;
    std::vector<std::uint8_t> _flat;
    std::unordered_map<node_id, state> _map;
};

} // namespace

void traverse(const edge_model& m, forest_sink& sink)
{
    // The stack holds up to twice the node count: every id once, and neighbours pushed again.
    std::vector<node_id> stack;
    node_index index(m, stack);
    visit_map visit(index);
    std::vector<node_id> roots(m._props.roots().begin(), m._props.roots().end());
    std::sort(roots.begin(), roots.end(), std::greater<>());
    for (node_id r : roots) {
        visit.set(r, visit_map::root);
        stack.push_back(r);
    }
    std::vector<node_id> nb;
    while (!stack.empty()) {
        node_id x = stack.back();
        stack.pop_back();
        bool written = false;
        auto st = visit.get(x);
        if (st == visit_map::done)
            continue;
        const node_attr& attr = index.find(x, nb);
        visit.set(x, visit_map::done);
        if (st == visit_map::root) {
            sink.node(x, 0, masked(attr));
            written = true;
        }
        if (nb.empty()) {
            if (!written)
                sink.node(x, 0, masked(attr));
            continue;
        }
        // Mostly one or two neighbours: a few swaps instead of a call.
        if (nb.size() <= 8) {
            for (std::size_t i = 1; i < nb.size(); ++i)
                for (std::size_t j = i; j > 0 && nb[j] < nb[j - 1]; --j)
                    std::swap(nb[j], nb[j - 1]);
        } else {
            std::sort(nb.begin(), nb.end());
        }
        bool self = false;
        for (auto h = nb.rbegin(); h != nb.rend(); ++h) {
            if (*h == x) {
                self = true;
                continue;
            }
            auto hv = visit.get(*h);
            if (hv == visit_map::unseen) {
                stack.push_back(*h);
            } else if (hv == visit_map::done) {
                if (written) {
                    sink.loop(x, *h);
                } else {
                    sink.node(x, *h, masked(attr));
                    written = true;
                }
            }
        }
        if (!written)
            sink.node(x, 0, masked(attr));
        if (self)
            sink.loop(x, x);
    }
}

std::vector<prop_ref> sorted_props(const edge_model& m)
{
    std::vector<prop_ref> props;
    props.reserve(m._props.size());
    for (const auto& [id, value] : m._props)
        props.push_back({id.node, &id.key, &value});
    std::sort(props.begin(), props.end(), [](const prop_ref& a, const prop_ref& b) {
        if (a.node != b.node)
            return a.node < b.node;
        return *a.key < *b.key;
    });
    return props;
}

std::string export_comment(const std::string& host, unsigned port, const std::string& repo,
                           std::uint64_t commits)
{
    return "# Repo: " + host + ":" + std::to_string(port) + "/" + repo +
           "\n# Commits: " + std::to_string(commits) + "\n\n";
}

} // namespace vorn::exporter
