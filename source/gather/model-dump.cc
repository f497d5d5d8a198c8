// The state snapshot of a model: its graph cut into chains between vertices (nodes with a
// number of links other than 2), its properties and its logs.
//
// The properties, the logs, the nodes and the links are copied, each in its table's order, from
// the tables held still for the snapshot, without the model's mutex. The graph is cut into
// chains from the copies afterwards.
#include "gather/model-snapshot.hh"
#include "gather/model.hh"
#include "vorn/assert.hh"
#include "vorn/error.hh"
#include "vorn/model-state.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace vorn {

namespace {

using neighbours = std::unordered_multimap<node_id, node_id>;

// The copied graph with look-ups by id.
struct model_copy {
    std::vector<std::pair<node_id, node_attr>> nodes; // in the node table's order
    std::vector<link_id> links;                       // in the link table's order
    std::vector<std::pair<node_id, node_attr>> by_id; // nodes sorted by id
    std::vector<link_id> sorted_links;

    void index()
    {
        by_id = nodes;
        std::sort(by_id.begin(), by_id.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        sorted_links = links;
        std::sort(sorted_links.begin(), sorted_links.end(), [](link_id a, link_id b) {
            return a.first != b.first ? a.first < b.first : a.second < b.second;
        });
    }
    const node_attr* node(node_id id) const
    {
        auto it = std::lower_bound(by_id.begin(), by_id.end(), id,
                                   [](const auto& e, node_id v) { return e.first < v; });
        return it != by_id.end() && it->first == id ? &it->second : nullptr;
    }
    bool has_link(link_id l) const
    {
        return std::binary_search(
            sorted_links.begin(), sorted_links.end(), l, [](link_id a, link_id b) {
                return a.first != b.first ? a.first < b.first : a.second < b.second;
            });
    }
};

struct chain_cutter {
    const model_copy& model;
    neighbours& nbr;
    const std::unordered_set<node_id>& vertices;
    std::vector<model_state::edge>& edges;

    // Removes the one entry (c, p).
    void remove(node_id c, node_id p)
    {
        auto [lo, hi] = nbr.equal_range(c);
        int eq_hits = 0;
        auto hit = hi;
        for (auto it = lo; it != hi; ++it) {
            if (it->second == p) {
                ++eq_hits;
                hit = it;
            }
        }
        if (eq_hits != 1)
            print("eq_hits: ", eq_hits, " ", c, " ", p);
        vorn_assert(eq_hits == 1);
        nbr.erase(hit);
    }

    // Walks from `from` over `c`, appending the nodes passed, until a vertex, an end or `start`.
    void walk(node_id start, node_id from, node_id c, std::vector<node_id>& path)
    {
        node_id p = from;
        for (;;) {
            path.push_back(c);
            remove(c, p);
            auto it = nbr.find(c);
            if (it == nbr.end() || nbr.count(c) != 1 || vertices.count(c))
                return;
            const node_id n = it->second;
            if (n == start)
                return;
            remove(c, n);
            p = c;
            c = n;
        }
    }

    void emit(std::vector<node_id>::const_iterator first, std::vector<node_id>::const_iterator last)
    {
        model_state::edge e;
        e.nodes.assign(first, last);
        e.points.reserve(e.nodes.size());
        for (std::size_t i = 0; i < e.nodes.size(); ++i) {
            const node_attr* a = model.node(e.nodes[i]);
            vorn_assert(a != nullptr);
            e.points.push_back(*a);
            if (i > 0) {
                const node_id p = e.nodes[i - 1], q = e.nodes[i];
                vorn_assert(model.has_link(p > q ? link_id{p, q} : link_id{q, p}));
            }
        }
        edges.push_back(std::move(e));
    }

    void run()
    {
        std::vector<node_id> path;
        while (!nbr.empty()) {
            const auto [a, b] = *nbr.begin();
            // clang-format off
            vorn_assert(a!=b);
            // clang-format on
            path.clear();
            walk(a, a, b, path);
            std::reverse(path.begin(), path.end());
            walk(a, b, a, path);
            if (path.front() == path.back()) {
                // clang-format off
                vorn_assert(path.size()>=4);
                // clang-format on
                const std::size_t m = path.size() / 2;
                emit(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(m));
                emit(path.begin() + static_cast<std::ptrdiff_t>(m - 1), path.end());
            } else {
                emit(path.begin(), path.end());
            }
        }
    }
};

} // namespace

namespace gather_PRIV {

state_copy copy_state(const gather_model::node_table& nodes, const gather_model::link_table& links,
                      const gather_model::prop_table& props, const std::vector<std::string>& logs,
                      std::uint32_t commit_num)
{
    state_copy c;
    c.st.commit_num = commit_num;
    c.st.props.reserve(props.size());
    for (const auto& [key, value] : props) {
        if (!nodes.count(key.node)) {
            print("dead prop: @", key.node, ":", key.key);
            continue;
        }
        c.st.props.push_back(prop_entry{key.node, key.key + "=" + value});
    }
    c.st.logs = logs;
    c.nodes.reserve(nodes.size());
    for (const auto& [id, rec] : nodes)
        c.nodes.emplace_back(id, rec.attr);
    c.links.assign(links.begin(), links.end());
    return c;
}

mem_file encode_state(state_copy c)
{
    model_state& st = c.st;
    model_copy copy;
    copy.nodes = std::move(c.nodes);
    copy.links = std::move(c.links);
    copy.index();
    neighbours nbr;
    nbr.reserve(2 * copy.links.size());
    for (link_id l : copy.links) {
        if (l.first == l.second) {
            print("skip loop: ", l);
            continue;
        }
        if (l.first < l.second) {
            print("wrong link order: ", l.first, " ", l.second);
            std::swap(l.first, l.second);
            if (copy.has_link(l)) {
                print("skip dup: ", l.first, " ", l.second);
                continue;
            }
        }
        if (!copy.node(l.first) || !copy.node(l.second)) {
            print("dead link: ", l);
            continue;
        }
        nbr.emplace(l.first, l.second);
        nbr.emplace(l.second, l.first);
    }
    for (const auto& [id, attr] : copy.nodes) {
        if (id == 0) {
            print("invalid node: @", 0);
            continue;
        }
        if (!nbr.count(id))
            st.edges.push_back(model_state::edge{{id}, {attr}});
    }
    std::unordered_set<node_id> vertices;
    for (auto it = nbr.begin(); it != nbr.end();) {
        const node_id key = it->first;
        std::size_t n = 0;
        while (it != nbr.end() && it->first == key) {
            ++n;
            ++it;
        }
        if (n != 2)
            vertices.insert(key);
    }
    chain_cutter{copy, nbr, vertices, st.edges}.run();

    std::sort(st.props.begin(), st.props.end(), [](const prop_entry& a, const prop_entry& b) {
        return a.node != b.node ? a.node < b.node : a.text < b.text;
    });
    std::stringbuf out;
    if (!st.save(out))
        throw_runtime_error("failed to save delta");
    const std::string bytes = out.str();
    mutable_mem_file file;
    for (std::size_t off = 0; off < bytes.size();) {
        auto room = file.map_tail();
        const std::size_t n = std::min(room.size(), bytes.size() - off);
        std::copy_n(bytes.data() + off, n, room.data());
        file.commit(n);
        off += n;
    }
    return mem_file(std::move(file));
}

} // namespace gather_PRIV

mem_file gather_model::dump(std::unique_lock<std::mutex>& lck) const
{
    print(1, "begin dump");
    // The lock is held only to freeze the tables and to merge into them afterwards; commits go
    // on while the frozen tables are copied.
    table_freeze frozen(*this, lck);
    gather_PRIV::state_copy copy = gather_PRIV::copy_state(
        frozen.nodes(), frozen.links(), frozen.props(), frozen.logs(), frozen.commit_num());
    frozen.end();
    mem_file file = gather_PRIV::encode_state(std::move(copy));
    print(1, "end dump");
    print(1, "before trim");
    print(1, "after trim");
    return file;
}

} // namespace vorn
