// The component data of the committed layer: traversal starts ("root" properties, then "raise"
// properties), the tree of parent edges and vertices, cycles and joins, completeness and the
// raise spread. Only components that an update touched are recomputed.
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/edge-model.hh"

#include <deque>

namespace vorn {

using edge_model_PRIV::dbg;

bool edge_model::update_cc(std::unordered_set<vertex_id>& touched)
{
    // 1. The touched components, closed over their joins. Outside them every start keeps its
    // bookkeeping, so the clearing below has work only when a start lost its links here.
    bool unlinked = false;
    if (!touched.empty()) {
        std::vector<vertex_id> work(touched.begin(), touched.end());
        for (std::size_t k = 0, n = work.size(); k < n; ++k)
            if (auto it = _vertices.find(work[k]); it != _vertices.end() && it->second.cc_root != 0)
                if (touched.insert(it->second.cc_root).second)
                    work.push_back(it->second.cc_root);
        for (std::size_t k = 0; k < work.size(); ++k) {
            auto [b, e] = _cc_links.equal_range(work[k]);
            std::vector<vertex_id> to;
            for (auto it = b; it != e; ++it)
                to.push_back(it->second);
            unlinked = unlinked || b != e;
            _cc_links.erase(b, e);
            for (vertex_id v : to)
                if (touched.insert(v).second)
                    work.push_back(v);
        }
    }

    // 2-3. Components whose start lost its bookkeeping are cleared.
    dbg(1, "finish handle cc 555");
    if (unlinked) {
        for (auto& [id, v] : _vertices) {
            if (v.cc_root != 0 && !_cc_links.contains(v.cc_root)) {
                v.cc_root = 0;
                v.parent_e = 0;
                v.loop = false;
                v.raised = false;
            }
            // clang-format off
            vorn_assert(v.cc_root!=0 || v.parent_e==0);
            // clang-format on
        }
    }
    dbg(1, "finish handle cc xxx 333");
    if (unlinked) {
        for (auto& [id, e] : _edges) {
            if (e.cc_root != 0 && !_cc_links.contains(e.cc_root)) {
                e.cc_root = 0;
                e.parent_v = 0;
                e.loop = false;
                e.raised = false;
            }
            // clang-format off
            vorn_assert(e.cc_root!=0 || e.parent_v==0);
            // clang-format on
        }
    }
    dbg(1, "finish handle cc xxx");

    // 4. Roots start traversals.
    std::deque<vertex_id> q1, q2;
    for (node_id d : _props.roots()) {
        if (_cc_links.contains(d))
            continue;
        vert_info& v = _vertices.at(d);
        v.complete = v.edges.size() >= 2 || _props.contains({d, "state"});
        v.cc_root = d;
        q1.push_back(d);
        _cc_links.emplace(d, d);
    }
    dbg(1, "finish handle cc 444");

    auto has_state = [&](node_id n) { return _props.contains({n, "state"}); };
    const auto& raise = _props.raised();
    auto next_raised = raise.begin();
    for (;;) {
        if (q1.empty()) {
            // 5. A raised node outside every traversed component starts one of its own.
            if (next_raised == raise.end())
                break;
            node_id r = *next_raised++;
            auto pit = _nodes.find(r);
            if (pit == _nodes.end())
                continue; // the node went away with its property still in place
            vertex_id cand;
            if (pit->second.edge != 0) {
                edge_info& e = _edges.at(pit->second.edge);
                e.raised = true;
                q2.push_back(e.left);
                q2.push_back(e.right);
                cand = e.left;
            } else {
                cand = pit->second.index;
                q2.push_back(cand);
            }
            vert_info& cv = _vertices.at(cand);
            if (_cc_links.contains(cand) || cv.cc_root != 0)
                continue;
            cv.cc_root = cand;
            q1.push_back(cand);
            _cc_links.emplace(cand, cand);
            continue;
        }
        // 6. Traversal.
        vertex_id w = q1.front();
        q1.pop_front();
        vert_info& r = _vertices.at(w);
        const vertex_id root = r.cc_root;
        vert_info& f = _vertices.at(root);
        for (std::size_t k = 0; k < r.edges.size(); ++k) {
            const edge_ref ref = r.edges[k];
            edge_info& t = _edges.at(ref.edge);
            if (t.cc_root != 0)
                continue;
            vertex_id u = ref.dir == 1 ? t.left : t.right;
            vert_info& v = _vertices.at(u);
            t.cc_root = root;
            t.parent_v = w;
            if (v.edges.size() <= 1 && !has_state(u))
                f.complete = false;
            if (v.cc_root == 0) {
                v.parent_e = ref.edge;
                v.cc_root = root;
                q1.push_back(u);
                continue;
            }
            // A cycle, or this component meets another one.
            const vertex_id vroot = v.cc_root;
            _cc_links.emplace(vroot, root);
            _cc_links.emplace(root, vroot);
            _vertices.at(vroot).complete = false;
            f.complete = false;
            t.loop = true;
            v.loop = true;
            // The path from u up to its start.
            std::vector<edge_id> path;
            std::unordered_set<vertex_id> on_path{u};
            for (vertex_id c = u;;) {
                edge_id pe = _vertices.at(c).parent_e;
                if (pe == 0)
                    break;
                path.push_back(pe);
                c = _edges.at(pe).parent_v;
                vorn_assert(c != 0);
                on_path.insert(c);
            }
            // From w upwards to the first vertex of that path.
            vertex_id common = 0;
            for (vertex_id c = w;;) {
                vert_info& cv = _vertices.at(c);
                cv.loop = true;
                if (on_path.contains(c)) {
                    common = c;
                    break;
                }
                if (cv.parent_e == 0)
                    break;
                edge_info& pe = _edges.at(cv.parent_e);
                pe.loop = true;
                c = pe.parent_v;
            }
            for (edge_id pe : path) {
                edge_info& pr = _edges.at(pe);
                pr.loop = true;
                _vertices.at(pr.parent_v).loop = true;
                if (pr.parent_v == common)
                    break;
            }
        }
    }

    // 7. Raise spread through proofread vertices.
    dbg(1, "finish handle cc 333");
    dbg(1, "finish handle cc 222");
    while (!q2.empty()) {
        vertex_id m = q2.front();
        q2.pop_front();
        vert_info& mv = _vertices.at(m);
        if (mv.raised)
            continue;
        mv.raised = true;
        if (!mv.attr.misc.proofread())
            continue;
        for (const auto& ref : mv.edges) {
            edge_info& e = _edges.at(ref.edge);
            if (e.raised)
                continue;
            e.raised = true;
            q2.push_back(ref.dir == 1 ? e.left : e.right);
        }
    }
    _raised = !raise.empty();
    dbg(1, "finish handle cc");
    return true;
}

} // namespace vorn
