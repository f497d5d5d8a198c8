// Neuron attachment: a root whose "root" value is "attach@<target>" is joined to the target node
// by a new two-node edge and stops being a neuron of its own; the untyped nodes of its piece take
// the root's SWC type. Everything goes through the pending layer and is published by one apply.
#include "vorn/edge-model.hh"
#include "vorn/error.hh"

#include <charconv>
#include <map>
#include <system_error>

namespace vorn {

namespace {

// An unsigned 32-bit decimal number at the front of text; the rest is left in text.
std::uint32_t parse_u32(std::string_view& text)
{
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{})
        throw std::system_error(std::make_error_code(ec));
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return v;
}

} // namespace

void edge_model::apply_attach()
{
    vorn_assert(!has_pending());
    constexpr std::string_view mark = "attach@";

    // 1. Collect and check every mark before anything changes.
    std::unordered_map<vertex_id, unsigned> root_types;
    std::map<node_id, node_id> attachments; // ordered, so that the joins follow node order
    for (const auto& [id, value] : _props) {
        if (id.key != "root" || value.size() < mark.size() || value.compare(0, 7, mark) != 0)
            continue;
        const vert_info& r = _vertices.at(id.node);
        root_types.emplace(id.node, r.attr.misc.type());
        std::string_view rest(value);
        rest.remove_prefix(mark.size());
        std::uint32_t a = parse_u32(rest), b = 0;
        if (!rest.empty()) {
            if (rest.front() != '-')
                throw_runtime_error("wrong attachment format");
            rest.remove_prefix(1);
            b = parse_u32(rest);
            if (!rest.empty())
                throw_runtime_error("wrong attachment format 2");
        }
        // Commit data, not our invariant: a target 0 or a reserved part other than 0 is refused.
        if (a == 0 || b != 0)
            throw_runtime_error("wrong attachment target: ", value);
        attachments.emplace(id.node, a);
    }

    try {
        // 2. Type the attached pieces.
        if (!root_types.empty()) {
            std::vector<edge_id> typed_edges;
            for (const auto& [id, e] : _edges) {
                auto it = root_types.find(e.cc_root);
                if (it == root_types.end())
                    continue;
                for (const auto& p : e.points)
                    if (p.misc.type() == 0 && it->second != 0) {
                        typed_edges.push_back(id);
                        break;
                    }
            }
            std::vector<vertex_id> typed_verts;
            for (const auto& [id, v] : _vertices) {
                auto it = root_types.find(v.cc_root);
                if (it != root_types.end() && v.attr.misc.type() == 0 && it->second != 0)
                    typed_verts.push_back(id);
            }
            for (edge_id id : typed_edges) {
                unsigned type = root_types.at(_edges.at(id).cc_root);
                edge_info* e = chg_edge(id);
                if (!e)
                    throw_runtime_error("failed to chg edge");
                for (auto& p : e->points)
                    if (p.misc.type() == 0)
                        p.misc.set_type(type);
            }
            for (vertex_id id : typed_verts) {
                unsigned type = root_types.at(_vertices.at(id).cc_root);
                vert_info* v = chg_vert(id);
                if (!v)
                    throw_runtime_error("failed to chg vert");
                v->attr.misc.set_type(type);
            }
        }

        // 3. Join.
        for (const auto& [r, a] : attachments) {
            const position pos = node_position(a);
            if (!pos)
                continue;
            vertex_id t = pos.edge != 0 ? split_edge(pos.edge, pos.point()) : pos.index;
            if (t == 0 || t == r)
                continue;
            vert_info* rv = chg_vert(r);
            if (!rv)
                throw_runtime_error("failed to chg vert");
            vert_info* tv = chg_vert(t);
            if (!tv)
                throw_runtime_error("failed to chg vert 2");
            edge_id e = new_edge({r, t, {r, t}, {node_attr{}, node_attr{}}});
            if (e == 0)
                throw_runtime_error("failed to connect");
            rv->edges.push_back({e, 0});
            tv->edges.push_back({e, 1});
            if (!del_prop({r, "root"}))
                throw_runtime_error("failed to remove root");
        }

        // 4. Publish in one step.
        if (!do_apply())
            throw_runtime_error("failed to apply attachments");
    } catch (...) {
        if (!_broken)
            discard_pending();
        throw;
    }
    _edges_del.clear();
    _roots_del.clear();
    _roots_add.clear();
    _roots_chg.clear();
    discard_pending();
}

} // namespace vorn
