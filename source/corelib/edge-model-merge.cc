// Restoring the compact form: a vertex with exactly two edge ends and no "root" property is not a
// vertex, so the chain of edges through such vertices is joined into one edge.
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/edge-model.hh"

#include <deque>

namespace vorn {

using edge_model_PRIV::dbg;

namespace {

// Returns a copy whose misc keeps only the commit_mask bits; the stored attribute is untouched.
constexpr node_attr masked(node_attr a)
{
    a.misc = a.misc.word() & misc_attr::commit_mask;
    return a;
}

// One edge of a chain and the direction it is walked in, which may run against its own left and
// right. Each link's end is the next link's start.
struct link {
    edge_model::edge_id edge;
    edge_model::vertex_id start; // the end of the edge towards the chain's front
    edge_model::vertex_id end;   // the end towards the back
};

} // namespace

// Seeds are the places the pending layer touched; each grows into the longest chain around it. A
// merge takes one edge end from F and B and gives one back, so their degree stays the same and no
// new seeds arise. A false return can leave the pending layer half rewritten, as nothing is rolled
// back here.
bool edge_model::try_merge()
{
    dbg(1, "begin try_merge");
    std::vector<vertex_id> list_a, list_b;
    for (const auto& [id, pv] : _vertices_d) {
        if (pv.state != added && pv.state != removed && pv.state != changed)
            return false;
        if (pv.state != removed && pv.value.edges.size() == 2 && !has_root_layered(id))
            list_a.push_back(id);
    }
    // The state of the property is not looked at: a vertex that lost its root may be plain now,
    // and plain_two rejects the rest.
    for (const auto& [id, pp] : _props_d)
        if (id.key == "root")
            list_b.push_back(id.node);

    auto plain_two = [&](vertex_id v) -> const vert_info* {
        const vert_info* r = get_vertex(v);
        if (!r || r->edges.size() != 2 || has_root_layered(v))
            return nullptr;
        return r;
    };
    auto other_end = [](const edge_info& e, vertex_id v) { return e.left == v ? e.right : e.left; };

    while (!list_a.empty() || !list_b.empty()) {
        vertex_id seed;
        if (!list_a.empty()) {
            seed = list_a.back();
            list_a.pop_back();
            auto it = _vertices_d.find(seed);
            // An earlier chain may have swallowed this seed: del_vert erases an added entry and
            // turns a changed one into a tombstone.
            if (it == _vertices_d.end() || it->second.state == removed)
                continue;
        } else {
            seed = list_b.back();
            list_b.pop_back();
        }
        const vert_info* sv = plain_two(seed);
        if (!sv)
            continue;
        std::deque<link> chain;
        {
            const edge_info* e0 = get_edge(sv->edges[0].edge);
            const edge_info* e1 = get_edge(sv->edges[1].edge);
            if (!e0 || !e1)
                return false;
            chain.push_back({sv->edges[0].edge, other_end(*e0, seed), seed});
            chain.push_back({sv->edges[1].edge, seed, other_end(*e1, seed)});
        }
        if (chain.front().start == chain.back().end)
            continue; // two edges forming a cycle
        // Extend at the front, then at the back, through further plain degree-2 vertices.
        for (;;) {
            vertex_id f = chain.front().start;
            const vert_info* fv = plain_two(f);
            if (!fv)
                break;
            const edge_ref& other =
                fv->edges[0].edge == chain.front().edge ? fv->edges[1] : fv->edges[0];
            const edge_info* oe = get_edge(other.edge);
            if (!oe)
                return false;
            vertex_id far = other_end(*oe, f);
            // Stops before the chain closes on itself, so F and B stay distinct. In a ring a-b-c-d
            // of plain vertices, seed a gives d-a-b, then c-d-a-b; the next far is b, so edge c-b
            // stays apart.
            if (far == chain.back().end)
                break;
            chain.push_front({other.edge, far, f});
        }
        for (;;) {
            vertex_id b = chain.back().end;
            const vert_info* bv = plain_two(b);
            if (!bv)
                break;
            const edge_ref& other =
                bv->edges[0].edge == chain.back().edge ? bv->edges[1] : bv->edges[0];
            const edge_info* oe = get_edge(other.edge);
            if (!oe)
                return false;
            vertex_id far = other_end(*oe, b);
            if (far == chain.front().start)
                break;
            chain.push_back({other.edge, b, far});
        }

        const vertex_id F = chain.front().start, B = chain.back().end;
        // fv and bv are held while other entries of _vertices_d are added and erased, so that
        // table must keep references to its values valid.
        vert_info* fv = chg_vert(F);
        if (!fv)
            return false;
        vert_info* bv = chg_vert(B);
        if (!bv)
            return false;
        // Both refs are taken before the loop below deletes the edges they are read from. Side 0
        // means the vertex is the edge's left end, 1 its right.
        const edge_ref first_ref{
            chain.front().edge,
            static_cast<std::uint8_t>(get_edge(chain.front().edge)->left == F ? 0 : 1)};
        const edge_ref last_ref{
            chain.back().edge,
            static_cast<std::uint8_t>(get_edge(chain.back().edge)->left == B ? 0 : 1)};
        std::vector<node_id> nodes;
        std::vector<node_attr> points;
        for (std::size_t k = 0; k < chain.size(); ++k) {
            const link& l = chain[k];
            const vert_info* s = get_vertex(l.start);
            const edge_info* e = get_edge(l.edge);
            if (!s || !e)
                return false;
            nodes.push_back(l.start);
            points.push_back(masked(s->attr));
            const std::size_t n = e->nodes.size();
            // Only inner nodes are copied, since the link's end is the next link's start. With n =
            // 4 this takes 1, 2 forwards or 2, 1 backwards; n must be at least 2.
            if (e->left == l.start) {
                for (std::size_t i = 1; i + 1 < n; ++i) {
                    nodes.push_back(e->nodes[i]);
                    points.push_back(e->points[i]);
                }
            } else {
                for (std::size_t i = n - 2; i >= 1; --i) {
                    nodes.push_back(e->nodes[i]);
                    points.push_back(masked(e->points[i]));
                }
            }
            // Comes after the copying, because e may point into the entry erased here. The id goes
            // to _free_edges_d, so new_edge below cannot draw it.
            if (!del_edge(l.edge))
                return false;
            // The first start is F, which stays a vertex.
            if (k > 0 && !del_vert(l.start))
                return false;
        }
        nodes.push_back(B);
        points.push_back(masked(bv->attr));
        const std::size_t n = nodes.size();
        // Copied out before nodes is moved into the new edge.
        std::vector<node_id> inner(nodes.begin() + 1, nodes.end() - 1);
        edge_id e = new_edge({F, B, std::move(nodes), std::move(points)});
        if (e == 0)
            return false;
        int hits_f = 0, hits_b = 0;
        for (auto& r : fv->edges)
            if (r == first_ref) {
                r = {e, 0};
                ++hits_f;
            }
        for (auto& r : bv->edges)
            if (r == last_ref) {
                r = {e, 1};
                ++hits_b;
            }
        if (hits_f != 1 || hits_b != 1)
            return false;
        // Former vertices and old inner nodes alike now lie on e: with n = 5, nodes 1 to 3 come
        // from inner[0] to inner[2].
        for (std::uint32_t k = 1; k + 1 < n; ++k)
            if (!chg_node(inner[k - 1], position::on_edge(e, k)))
                return false;
    }
    dbg(1, "end try_merge");
    return true;
}

bool edge_model::loader::merge()
{
    // The loader holds _mtx_load, so one loader at a time rewrites the pending layer.
    return _m.try_merge();
}

} // namespace vorn
