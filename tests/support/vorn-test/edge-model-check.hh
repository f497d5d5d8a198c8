// Test helpers for the edge model: commit files, a checker of every structural invariant of the
// committed layer, and the expanded graph (node -> attributes, neighbours; properties) that tests
// compare with a reference.
#pragma once

#include "vorn-test/mem-file-util.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"
#include "vorn/streambuf.hh"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::test {

template <delta_type T>
mem_file commit_file(const delta<T>& d, node_id nid0, std::uint32_t id = 1)
{
    std::stringbuf sb;
    commit_info ci{id, "tester", 0, nid0, T};
    ci.save(sb);
    delta_traits<void, T>::save(d, sb);
    return make_mem_file(sb.str());
}

inline node_attr at(int x, int y = 0, int z = 0, std::uint32_t misc = 0)
{
    return node_attr{{x * 1024, y * 1024, z * 1024}, misc};
}

// Every invariant of the committed layer; an empty list when all hold.
inline std::vector<std::string> check_invariants(const edge_model& m)
{
    using position = edge_model::position;
    std::vector<std::string> err;
    auto bad = [&](auto... parts) {
        std::ostringstream os;
        (os << ... << parts);
        err.push_back(os.str());
    };
    std::size_t inner = 0;
    for (const auto& [id, e] : m._edges) {
        const std::size_t n = e.nodes.size();
        if (n < 2 || e.points.size() != n) {
            bad("edge ", id, ": ", n, " nodes, ", e.points.size(), " points");
            continue;
        }
        if (e.left != e.nodes.front() || e.right != e.nodes.back() || e.left == e.right)
            bad("edge ", id, ": ends ", e.left, " ", e.right);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            ++inner;
            auto it = m._nodes.find(e.nodes[i]);
            if (it == m._nodes.end() || !(it->second == position::on_edge(id, i)))
                bad("edge ", id, ": inner node ", e.nodes[i], " misplaced");
        }
        for (int end = 0; end < 2; ++end) {
            edge_model::vertex_id v = end == 0 ? e.left : e.right;
            auto vit = m._vertices.find(v);
            if (vit == m._vertices.end()) {
                bad("edge ", id, ": end ", v, " is no vertex");
                continue;
            }
            int hits = 0;
            for (const auto& r : vit->second.edges)
                hits += r.edge == id && r.dir == end;
            if (hits != 1)
                bad("edge ", id, ": end ", v, " lists it ", hits, " times");
        }
        if (e.cc_root == 0 && e.parent_v != 0)
            bad("edge ", id, ": parent without component");
        if (e.cc_root != 0 && e.parent_v != e.left && e.parent_v != e.right)
            bad("edge ", id, ": parent_v ", e.parent_v, " is no end");
        if (id > m._last_edge)
            bad("edge ", id, " above the counter");
    }
    for (const auto& [id, v] : m._vertices) {
        auto it = m._nodes.find(id);
        if (it == m._nodes.end() || !(it->second == position::at_vertex(id)))
            bad("vertex ", id, ": node position wrong");
        for (const auto& r : v.edges) {
            auto eit = m._edges.find(r.edge);
            if (eit == m._edges.end() || (r.dir == 0 ? eit->second.left : eit->second.right) != id)
                bad("vertex ", id, ": dangling edge end ", r.edge);
        }
        if (v.cc_root == 0 && v.parent_e != 0)
            bad("vertex ", id, ": parent without component");
        // Compact form: a plain two-ended vertex survives only where joining would close a
        // cycle: both ways along plain two-ended vertices end at the same vertex.
        auto plain = [&](edge_model::vertex_id x) {
            const auto& xv = m._vertices.at(x);
            return xv.edges.size() == 2 && !m._props.contains({x, "root"});
        };
        if (plain(id)) {
            edge_model::vertex_id far[2];
            for (int side = 0; side < 2; ++side) {
                edge_model::vertex_id cur = id;
                edge_model::edge_id came = v.edges[side].edge;
                for (std::size_t steps = 0; steps <= m._vertices.size(); ++steps) {
                    const auto& e = m._edges.at(came);
                    cur = e.left == cur ? e.right : e.left;
                    if (cur == id || !plain(cur))
                        break;
                    const auto& cv = m._vertices.at(cur);
                    came = cv.edges[0].edge == came ? cv.edges[1].edge : cv.edges[0].edge;
                }
                far[side] = cur;
            }
            if (far[0] != far[1])
                bad("vertex ", id, ": two edge ends and no root, not merged");
        }
    }
    if (m._nodes.size() != m._vertices.size() + inner)
        bad("node table holds ", m._nodes.size(), " nodes, graph ", m._vertices.size() + inner);
    std::map<std::string, std::set<node_id>> tracked;
    for (const auto& [id, value] : m._props) {
        if (id.key == "root" && !m._vertices.contains(id.node))
            bad("root ", id.node, " is no vertex");
        if (!m._nodes.contains(id.node))
            bad("property of missing node ", id.node);
        if (node_props::tracked_slot(id.key) >= 0)
            tracked[id.key].insert(id.node);
        int keys = 0;
        auto [b, e] = m._props.keys_of(id.node);
        for (; b != e; ++b)
            keys += b->second == id.key;
        if (keys != 1)
            bad("property ", id.node, " ", id.key, ": ", keys, " index entries");
    }
    for (const char* key : {"state", "error", "root", "raise", ".traced"}) {
        const auto* set = m._props.tracked(key);
        if (std::set<node_id>(set->begin(), set->end()) != tracked[key])
            bad("index of ", key, " differs");
    }
    std::set<edge_model::edge_id> free;
    for (auto id : m._free_edges)
        if (!free.insert(id).second || m._edges.contains(id) || id > m._last_edge)
            bad("free edge id ", id);
    if (!m._nodes_d.empty() || !m._moved_d.empty() || !m._vertices_d.empty() ||
        !m._edges_d.empty() || !m._props_d.empty() || !m._logs_d.empty() ||
        !m._free_edges_d.empty())
        bad("pending layer not empty");
    return err;
}

// Differences between the component data of two models that hold the same graph (usually a
// model and one rebuilt from its dump); an empty list when they agree. Which vertex starts a
// traversal, and which path joins two starts, follow table order; the comparison covers what
// does not: whether a vertex or edge lies in a traversed component, its raise mark, the loop
// marks of components with a single start, and the completeness of rooted vertices.
inline std::vector<std::string> component_differences(const edge_model& a, const edge_model& b)
{
    std::vector<std::string> err;
    auto bad = [&](auto... parts) {
        std::ostringstream os;
        (os << ... << parts);
        err.push_back(os.str());
    };
    auto joined = [&](edge_model::vertex_id root) {
        auto [lo, hi] = b._cc_links.equal_range(root);
        return std::any_of(lo, hi, [&](const auto& l) { return l.second != root; });
    };
    if (a._raised != b._raised)
        bad("raised flag ", a._raised, " != ", b._raised);
    for (const auto& [id, v] : a._vertices) {
        auto it = b._vertices.find(id);
        if (it == b._vertices.end()) {
            bad("vertex ", id, " missing");
            continue;
        }
        const auto& w = it->second;
        if ((v.cc_root != 0) != (w.cc_root != 0) || v.raised != w.raised)
            bad("vertex ", id, ": root ", v.cc_root, " raised ", v.raised, " != root ", w.cc_root,
                " raised ", w.raised);
        else if (w.cc_root != 0 && !joined(w.cc_root) && v.loop != w.loop)
            bad("vertex ", id, ": loop ", v.loop, " != ", w.loop);
        if (a._props.contains({id, "root"}) && v.complete != w.complete)
            bad("vertex ", id, ": complete ", v.complete, " != ", w.complete);
    }
    // Edge ids differ between the models; an edge is known by its chain, read from its lower end.
    auto chain = [](const edge_model::edge_info& e) {
        std::vector<node_id> n = e.nodes;
        if (n.front() > n.back())
            std::reverse(n.begin(), n.end());
        return n;
    };
    std::map<std::vector<node_id>, const edge_model::edge_info*> other;
    for (const auto& [id, e] : b._edges)
        other.emplace(chain(e), &e);
    for (const auto& [id, e] : a._edges) {
        auto it = other.find(chain(e));
        if (it == other.end()) {
            bad("edge ", e.left, "-", e.right, " missing");
            continue;
        }
        const auto& f = *it->second;
        if ((e.cc_root != 0) != (f.cc_root != 0) || e.raised != f.raised)
            bad("edge ", e.left, "-", e.right, ": root ", e.cc_root, " raised ", e.raised,
                " != root ", f.cc_root, " raised ", f.raised);
        else if (f.cc_root != 0 && !joined(f.cc_root) && e.loop != f.loop)
            bad("edge ", e.left, "-", e.right, ": loop ", e.loop, " != ", f.loop);
    }
    return err;
}

// Fills the empty model `out` from a dump of `m`, as a client reloads a saved snapshot; false
// when the snapshot does not load or apply.
inline bool rebuild(const edge_model& m, edge_model& out)
{
    auto file = edge_model::view(m).dump_state(1);
    {
        edge_model::loader l(out);
        auto sb = make_streambuf(mem_file(file));
        if (l.init(*sb) != 1)
            return false;
    }
    edge_model::updater u(out);
    return u.apply();
}

struct expanded {
    std::map<node_id, node_attr> attr;
    std::map<node_id, std::set<node_id>> nbrs;
    std::map<std::pair<node_id, std::string>, std::string> props;
    friend bool operator==(const expanded&, const expanded&) = default;
};

// The node graph the model stands for; misc words are compared in their committed bits.
inline expanded expand(const edge_model& m)
{
    expanded x;
    auto masked = [](node_attr a) {
        a.misc = a.misc.word() & misc_attr::commit_mask;
        return a;
    };
    for (const auto& [id, v] : m._vertices) {
        x.attr[id] = masked(v.attr);
        x.nbrs[id];
    }
    for (const auto& [id, e] : m._edges) {
        for (std::size_t i = 0; i < e.nodes.size(); ++i) {
            if (i > 0 && i + 1 < e.nodes.size())
                x.attr[e.nodes[i]] = masked(e.points[i]);
            if (i > 0)
                x.nbrs[e.nodes[i]].insert(e.nodes[i - 1]);
            if (i + 1 < e.nodes.size())
                x.nbrs[e.nodes[i]].insert(e.nodes[i + 1]);
        }
    }
    for (const auto& [id, value] : m._props)
        x.props[{id.node, id.key}] = value;
    return x;
}

inline std::string describe(const expanded& x)
{
    std::ostringstream os;
    for (const auto& [n, a] : x.attr) {
        os << n << a << ":";
        for (auto b : x.nbrs.at(n))
            os << " " << b;
        os << "\n";
    }
    for (const auto& [k, v] : x.props)
        os << k.first << " " << k.second << "=" << v << "\n";
    return os.str();
}

// Loads the commits into the pending layer, merges and applies; false at the first failure.
// A failed replay is discarded, as a client does it: by taking and dropping an updater.
inline bool replay(edge_model& m, const std::vector<mem_file>& files)
{
    bool ok = true;
    {
        edge_model::loader l(m);
        for (const auto& f : files)
            if (!(ok = l.load_file(f)))
                break;
        ok = ok && l.merge();
    }
    edge_model::updater u(m);
    return ok && u.apply();
}

} // namespace vorn::test

#define EXPECT_MODEL_SOUND(m)                                                                      \
    do {                                                                                           \
        auto errs_ = ::vorn::test::check_invariants(m);                                            \
        EXPECT_TRUE(errs_.empty()) << ::testing::PrintToString(errs_);                             \
    } while (0)
