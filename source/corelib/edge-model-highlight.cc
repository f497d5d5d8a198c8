// Highlights: visible subsets chosen by graph structure (raised parts, a cycle, a connected
// piece, a neuron or the part of one upstream or downstream of an edge). They read only the
// committed layer and its component data, so they run between an apply and the next replay.
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/edge-model.hh"

#include <deque>

namespace vorn {

using edge_model_PRIV::dbg;

namespace {

using vertex_id = edge_model::vertex_id;
using edge_id = edge_model::edge_id;
using filter_op = edge_model::filter_op;

// Collects vertices in s and edges straight in the model's filter changes; w queues vertices to
// visit. Creating one discards the changes of an earlier filter or highlight.
struct highlight {
    edge_model& model;
    std::unordered_set<vertex_id> s;
    std::deque<vertex_id> w;

    explicit highlight(edge_model& m) : model(m)
    {
        // clang-format off
        vorn_assert(model._edges_d.empty());
        vorn_assert(model._vertices_d.empty());
        vorn_assert(model._props_d.empty());
        vorn_assert(model._logs_d.empty());
        vorn_assert(model._nodes_d.empty());
        // clang-format on
        model._filter_edges_d.clear();
        model._filter_vertices_d.clear();
        model._filter_props_d.clear();
        // Rebuild mode makes the fold replace the visible subset instead of adding to it.
        model._filter_stat = edge_model::filter_mode::rebuild;
    }

    bool record(edge_id e) { return model._filter_edges_d.emplace(e, filter_op::add).second; }

    bool finish()
    {
        // Checked by hand so that the failure keeps its text, which names the mode by its
        // number (1, rebuild).
        if (model._filter_stat != edge_model::filter_mode::rebuild)
            assert_fail("model._filter_stat==1", __FILE__, __LINE__);
        // A property follows its node: on a vertex it needs that vertex in s, inside an edge it
        // needs the edge recorded. Both must therefore be complete before this runs.
        for (const auto& [id, value] : model._props) {
            const edge_model::position& p = model._nodes.at(id.node);
            bool hit;
            if (p.edge == 0) {
                vorn_assert(p.index != 0);
                hit = s.contains(p.index);
            } else {
                hit = model._filter_edges_d.contains(p.edge);
            }
            if (hit)
                model._filter_props_d.emplace(id, filter_op::add);
        }
        for (vertex_id v : s)
            model._filter_vertices_d.emplace(v, filter_op::add);
        return true;
    }

    // Spreads from the vertices in w. One already in s is not expanded, so a caller can put
    // vertices there beforehand as barriers. With cross_loops false, cycle edges are recorded but
    // not followed.
    bool flood(bool cross_loops)
    {
        while (!w.empty()) {
            vertex_id v = w.front();
            w.pop_front();
            if (!s.insert(v).second)
                continue;
            const auto& vr = model._vertices.at(v);
            for (const auto& ref : vr.edges) {
                const auto& e = model._edges.at(ref.edge);
                record(ref.edge);
                if (e.loop && !cross_loops)
                    continue;
                w.push_back(ref.dir == 1 ? e.left : e.right);
            }
        }
        for (const auto& [id, op] : model._filter_edges_d) {
            const auto& e = model._edges.at(id);
            s.insert(e.left);
            s.insert(e.right);
        }
        return finish();
    }

    // Follows the traversal tree from v towards its start, recording the parent edges.
    void walk(vertex_id v)
    {
        for (;;) {
            w.push_back(v);
            edge_id pe = model._vertices.at(v).parent_e;
            // Either the start is reached, or the rest of the way was already recorded by an
            // earlier walk.
            if (pe == 0 || !record(pe))
                return;
            v = model._edges.at(pe).parent_v;
        }
    }
};

} // namespace

bool edge_model::loader::highlight_raised()
{
    edge_model& model = _m;
    // clang-format off
    vorn_assert(model._raised==true);
    // clang-format on
    highlight h(model);
    for (const auto& [id, e] : model._edges)
        if (e.raised) {
            h.record(id);
            h.s.insert(e.left);
            h.s.insert(e.right);
        }
    return h.finish();
}

bool edge_model::loader::highlight_orphan(edge_id eid0)
{
    // clang-format off
    vorn_assert(eid0!=0);
    // clang-format on
    highlight h(_m);
    h.record(eid0);
    const edge_info& e = _m._edges.at(eid0);
    h.w = {e.left, e.right};
    return h.flood(true);
}

// A dir of 0 shows the whole connected piece. A negative dir shows eid0 and the path from it up to
// the start; a positive dir adds what is reached from the child end.
bool edge_model::loader::highlight_neuron(edge_id eid0, int dir)
{
    // clang-format off
    vorn_assert(eid0!=0);
    // clang-format on
    highlight h(_m);
    h.record(eid0);
    const edge_info& e = _m._edges.at(eid0);
    // No traversal reached this edge, so there is no parent to follow. highlight_orphan sets up
    // its own highlight, which clears the edge recorded above.
    if (e.cc_root == 0)
        return highlight_orphan(eid0);
    h.walk(e.parent_v);
    if (dir != 0) {
        // Vertices on the path become barriers, which keeps the flood out of their other branches.
        for (vertex_id v : h.w)
            h.s.insert(v);
        h.w.clear();
    }
    h.w.push_back(e.left);
    h.w.push_back(e.right);
    if (dir != 0) {
        int hits = (e.left == e.parent_v) + (e.right == e.parent_v);
        // clang-format off
        vorn_assert(hits==1);
        // clang-format on
        vertex_id parent_end = e.parent_v;
        vertex_id child_end = e.left == parent_end ? e.right : e.left;
        // The parent end is a barrier already. Adding the child end leaves nothing to flood;
        // otherwise the flood leaves through the child end.
        h.s.insert(dir < 0 ? child_end : parent_end);
    }
    return h.flood(true);
}

// An eid of 0 or one that is not on a cycle falls back on the first cycle edge found in the table.
// With no cycle the call succeeds and the rebuild holds nothing.
bool edge_model::loader::highlight_loop(edge_id eid)
{
    highlight h(_m);
    edge_id z = 0;
    if (eid != 0 && _m._edges.at(eid).loop)
        z = eid;
    if (z == 0)
        for (const auto& [id, e] : _m._edges)
            if (e.loop) {
                z = id;
                break;
            }
    if (z == 0)
        return true;
    edge_id closing;
    vertex_id n;
    // Goes down cycle edges, away from the start, until it finds one that closed a cycle: its
    // child end was already reached another way and has a different parent edge.
    for (;;) {
        const edge_info& ze = _m._edges.at(z);
        dbg("cur_e: ", z, " ", ze.left, ":", ze.right, ":", ze.loop ? 1 : 0, ":", ze.parent_v);
        vertex_id p = ze.parent_v;
        int hit = (ze.left == p) + (ze.right == p);
        // clang-format off
        vorn_assert(hit==1);
        // clang-format on
        n = ze.left == p ? ze.right : ze.left;
        const vert_info& nv = _m._vertices.at(n);
        dbg("next_v: ", n, " ", nv.parent_e);
        if (nv.parent_e != z) {
            closing = z;
            break;
        }
        edge_id last = 0;
        int hits = 0;
        for (const auto& ref : nv.edges) {
            if (ref.edge == z)
                continue;
            if (_m._edges.at(ref.edge).loop) {
                last = ref.edge;
                ++hits;
            }
        }
        // clang-format off
        hit = hits;
        vorn_assert(hit>=1);
        // clang-format on
        if (_m._edges.at(last).parent_v == n) {
            z = last;
            continue;
        }
        // This edge was followed towards n from its other end, while n hangs on z, so it is the
        // closing one.
        closing = last;
        n = _m._edges.at(last).left == _m._edges.at(last).parent_v ? _m._edges.at(last).right
                                                                   : _m._edges.at(last).left;
        break;
    }
    // The closing edge and the tree paths from its two ends give the cycle plus the stem to the
    // start. With start 1, tree edges 1-2, 2-3 and 2-4, and 3-4 closing, the walk from 3 records
    // 2-3 and 1-2; the one from 4 records 2-4 and stops at 1-2.
    h.record(closing);
    const edge_info& d = _m._edges.at(closing);
    h.walk(d.parent_v);
    h.walk(n);
    // Side branches are shown too, but followed only over edges outside cycles.
    return h.flood(false);
}

} // namespace vorn
