#include "export/traversal.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <unordered_map>

namespace vorn::exporter {

namespace {

// The node's attributes and neighbours (unsorted) in the committed layer.
const node_attr& neighbours(const edge_model& m, node_id x, std::vector<node_id>& out)
{
    out.clear();
    edge_model::position pos = m._nodes.at(x);
    if (pos.edge != 0) {
        const auto& e = m._edges.at(pos.edge);
        std::size_t k = pos.point();
        vorn_assert(k < e.nodes.size() && k < e.points.size());
        if (k + 1 < e.nodes.size())
            out.push_back(e.nodes[k + 1]);
        if (k > 0)
            out.push_back(e.nodes[k - 1]);
        return e.points[k];
    }
    vorn_assert(pos.index != 0);
    const auto& v = m._vertices.at(pos.vertex());
    for (const auto& ref : v.edges) {
        const auto& e = m._edges.at(ref.edge);
        std::size_t n = e.nodes.size();
        vorn_assert(n >= 2);
        out.push_back(ref.dir ? e.nodes[n - 2] : e.nodes[1]);
    }
    return v.attr;
}

node_attr masked(node_attr a)
{
    a.misc = misc_attr(a.misc.word() & misc_attr::commit_mask);
    return a;
}

// The visit state of each node: unseen, a root not yet processed, or processed. Node ids are
// usually dense, so a flat table indexed by id serves; sparse ids fall back to a hash map.
class visit_map {
public:
    enum state : std::uint8_t { unseen = 0, root = 1, done = 2 };

    visit_map(const edge_model& m, node_id max_id)
    {
        std::size_t n = m._nodes.size();
        _dense = max_id <= 2 * n + 1024;
        if (_dense)
            _flat.assign(std::size_t{max_id} + 1, unseen);
        else
            _map.reserve(n);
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
        if (_dense)
            _flat[id] = s;
        else
            _map[id] = s;
    }

private:
    bool _dense;
    std::vector<std::uint8_t> _flat;
    std::unordered_map<node_id, state> _map;
};

} // namespace

void traverse(const edge_model& m, forest_sink& sink)
{
    std::vector<node_id> stack;
    stack.reserve(2 * m._nodes.size());
    node_id max_id = 0;
    for (const auto& [id, pos] : m._nodes) {
        stack.push_back(id);
        max_id = std::max(max_id, id);
    }
    std::sort(stack.begin(), stack.end(), std::greater<>());
    visit_map visit(m, max_id);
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
        const node_attr& attr = neighbours(m, x, nb);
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
        std::sort(nb.begin(), nb.end());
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
