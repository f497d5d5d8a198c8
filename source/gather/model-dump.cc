// The state snapshot of a model: its graph cut into chains between vertices (nodes with a
// number of links other than 2), its properties and its logs.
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

struct chain_cutter {
    const gather_model& model;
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
            e.points.push_back(model.nodes().at(e.nodes[i]).attr);
            if (i > 0) {
                const node_id a = e.nodes[i - 1], b = e.nodes[i];
                auto it = model.links().find(a > b ? link_id{a, b} : link_id{b, a});
                // clang-format off
                vorn_assert(it!=model.links().end());
                // clang-format on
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

mem_file gather_model::dump(std::unique_lock<std::mutex>& lck) const
{
    print(1, "begin dump");
    lck.lock();
    model_state st;
    st.commit_num = _num_commits.load();
    st.props.reserve(_props->size());
    for (const auto& [key, value] : *_props) {
        if (!_nodes->count(key.node)) {
            print("dead prop: @", key.node, ":", key.key);
            continue;
        }
        st.props.push_back(prop_entry{key.node, key.key + "=" + value});
    }
    st.logs = _logs;

    neighbours nbr;
    nbr.reserve(2 * _links->size());
    for (link_id l : *_links) {
        if (l.first == l.second) {
            print("skip loop: ", l);
            continue;
        }
        if (l.first < l.second) {
            print("wrong link order: ", l.first, " ", l.second);
            std::swap(l.first, l.second);
            if (_links->count(l)) {
                print("skip dup: ", l.first, " ", l.second);
                continue;
            }
        }
        if (!_nodes->count(l.first) || !_nodes->count(l.second)) {
            print("dead link: ", l);
            continue;
        }
        nbr.emplace(l.first, l.second);
        nbr.emplace(l.second, l.first);
    }
    for (const auto& [id, rec] : *_nodes) {
        if (id == 0) {
            print("invalid node: @", 0);
            continue;
        }
        if (!nbr.count(id))
            st.edges.push_back(model_state::edge{{id}, {rec.attr}});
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
    chain_cutter{*this, nbr, vertices, st.edges}.run();
    lck.unlock();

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
    print(1, "end dump");
    print(1, "before trim");
    print(1, "after trim");
    return mem_file(std::move(file));
}

} // namespace vorn
