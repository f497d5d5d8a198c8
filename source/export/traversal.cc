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

} // namespace

void traverse(const edge_model& m, forest_sink& sink)
{
    // false: a root not yet processed; true: processed. Absent: unseen.
    std::unordered_map<node_id, bool> visit;
    visit.reserve(m._nodes.size());
    std::vector<node_id> stack;
    stack.reserve(2 * m._nodes.size());
    for (const auto& [id, pos] : m._nodes)
        stack.push_back(id);
    std::sort(stack.begin(), stack.end(), std::greater<>());
    std::vector<node_id> roots(m._props.roots().begin(), m._props.roots().end());
    std::sort(roots.begin(), roots.end(), std::greater<>());
    for (node_id r : roots) {
        visit.emplace(r, false);
        stack.push_back(r);
    }
    std::vector<node_id> nb;
    while (!stack.empty()) {
        node_id x = stack.back();
        stack.pop_back();
        bool written = false;
        auto it = visit.find(x);
        const node_attr& attr = neighbours(m, x, nb);
        if (it != visit.end()) {
            if (it->second)
                continue;
            it->second = true;
            sink.node(x, 0, masked(attr));
            written = true;
        } else {
            visit.emplace(x, true);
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
            auto hv = visit.find(*h);
            if (hv == visit.end()) {
                stack.push_back(*h);
            } else if (hv->second) {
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
