// Publishing the pending layer. Everything is checked before the committed layer is touched, so a
// failing apply leaves readers the model they had.
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/edge-model.hh"

#include <algorithm>

namespace vorn {

using edge_model_PRIV::dbg;

namespace {

// Phase one of a table: every pending entry must fit the committed table (and be no change in
// place where the table has none).
template <typename Pending, typename Committed, typename Report>
bool entries_fit(const Pending& pend, const Committed& committed, Report&& report,
                 bool changes = true)
{
    for (const auto& [key, p] : pend) {
        bool present = committed.find(key) != committed.end();
        switch (p.state) {
        case edge_model::added:
            if (present) {
                report(key, p, 0);
                return false;
            }
            break;
        case edge_model::changed:
            if (!changes)
                return false;
            [[fallthrough]];
        case edge_model::removed:
            if (!present) {
                report(key, p, p.state);
                return false;
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace

// Phase one of do_apply, after the nodes of a first publication: whether the pending layer fits
// the committed one.
bool edge_model::fits_committed(bool first_nodes) const
{
    auto quiet = [](const auto&, const auto&, int) {};
    if (!first_nodes &&
        !entries_fit(_nodes_d, _nodes, [&](node_id id, const pending<position>& p, int err) {
            if (err == 0) {
                const position& old = _nodes.at(id);
                dbg("node: ", id, " ", old.edge, ",", old.index, ",", p.value.edge, ",",
                    p.value.index);
            }
            dbg("apply err ", err);
        }))
        return false;
    dbg("apply chk1");
    if (!entries_fit(_vertices_d, _vertices, quiet))
        return false;
    dbg("apply chk2");
    if (!entries_fit(_edges_d, _edges, quiet, false)) // edges are never changed in place
        return false;
    dbg("apply chk3");
    if (!entries_fit(_props_d, _props, quiet))
        return false;
    // A property must not outlive its node: the filter and the highlights look its node up.
    for (const auto& [id, p] : _props_d)
        if (p.state != removed && !node_position(id.node)) {
            dbg("apply err property of missing node ", id.node);
            return false;
        }
    for (const auto& [id, p] : _nodes_d) {
        if (first_nodes)
            break; // nothing to remove from an empty model
        if (p.state != removed)
            continue;
        auto [b, e] = _props.keys_of(id);
        for (; b != e; ++b) {
            auto it = _props_d.find({id, b->second});
            if (it == _props_d.end() || it->second.state != removed) {
                dbg("apply err property of removed node ", id);
                return false;
            }
        }
    }
    if (_filter_stat != filter_mode::none && !check_filter_fold())
        return false;
    return true;
}

bool edge_model::do_apply()
{
    dbg("apply chk0");
    if (!try_merge())
        return false;
    dbg("mergered");

    // Phase one: checks only. Into an empty model (a snapshot) every pending node must be an
    // addition: the pending node table then becomes the committed one in its own storage, checked
    // as it is converted. No reader sees the committed layer while the updater holds it, and when
    // a check fails the table is emptied again, so the committed layer is as it was.
    const bool first_nodes = _nodes.empty();
    if (first_nodes) {
        int misfit = added;
        _nodes = id_map<position>::converted(std::move(_nodes_d), [&](const pending<position>& p) {
            if (p.state != added && misfit == added)
                misfit = p.state;
            return p.value;
        });
        if (misfit != added) {
            if (misfit == removed || misfit == changed)
                dbg("apply err ", misfit);
            _nodes = {};
            return false;
        }
    }
    if (!fits_committed(first_nodes)) {
        if (first_nodes)
            _nodes = {};
        return false;
    }

    // Phase two: publish. Only a broken invariant or exhausted memory can stop it now; then the
    // model is marked broken for the client to rebuild.
    try {
        std::unordered_set<vertex_id> touched;
        // Records outside every traversed component (root 0) touch none.
        auto touch = [&](vertex_id root) {
            if (root != 0)
                touched.insert(root);
        };
        if (first_nodes) {
            vorn_assert(_moved_d.empty()); // no committed edge to split
        } else {
            // The nodes of split committed edges first (their records are still committed); the
            // nodes' own pending entries then override.
            for (const auto& [e, mv] : _moved_d) {
                const std::vector<node_id>& nodes = _edges.at(e).nodes;
                for (std::uint32_t j = 1; j + 1 < nodes.size(); ++j)
                    if (j != mv.at)
                        _nodes[nodes[j]] = mv.place(position::on_edge(e, j), nodes[j]);
            }
            for (auto& [id, p] : _nodes_d) {
                if (p.state == removed)
                    _nodes.erase(id);
                else
                    _nodes[id] = p.value;
            }
        }
        // Sized once for a first load; a reserve on a filled table could shrink it (a rehash).
        if (_vertices.empty())
            _vertices.reserve(_vertices_d.size());
        for (auto& [id, p] : _vertices_d) {
            if (p.state == removed) {
                auto it = _vertices.find(id);
                touch(it->second.cc_root);
                _vertices.erase(it);
            } else if (p.state == changed) {
                touch(p.value.cc_root);
                auto& cur = _vertices.at(id);
                touch(cur.cc_root);
                cur = std::move(p.value);
            } else {
                touch(p.value.cc_root);
                _vertices.emplace(id, std::move(p.value));
            }
        }
        if (_edges.empty())
            _edges.reserve(_edges_d.size());
        for (auto& [id, p] : _edges_d) {
            if (p.state == added) {
                touch(p.value.cc_root);
                _edges.emplace(id, std::move(p.value));
            } else {
                auto it = _edges.find(id);
                touch(it->second.cc_root);
                _edges_del.push_back(id);
                _edges.erase(it);
            }
        }
        // Two properties feed component data that the traversal of untouched components does
        // not redo: a removed raise leaves its spread, and a traversal it started, behind; a
        // "state" that comes or goes decides whether a tip completes its neuron. Their node's
        // component is recomputed. The node is published already; when it went away with its
        // property, its vertex or edge has touched the component.
        auto touch_component_of = [&](node_id n) {
            const position at = node_position(n);
            if (at.is_vertex())
                touched.insert(at.vertex());
            else if (auto e = _edges.find(at.edge); at.edge != 0 && e != _edges.end())
                touch(e->second.cc_root);
        };
        for (auto& [id, p] : _props_d) {
            const bool root = id.key == "root";
            if ((id.key == "raise" && p.state == removed) ||
                (id.key == "state" && p.state != changed))
                touch_component_of(id.node);
            if (p.state == removed) {
                if (root) {
                    touched.insert(id.node);
                    _roots_del.push_back(id.node);
                }
                _props.erase(_props.find(id));
            } else if (p.state == changed) {
                if (root) {
                    touched.insert(id.node);
                    _roots_chg.emplace_back(id.node, p.value);
                }
                _props.find(id)->second = std::move(p.value);
            } else {
                if (root) {
                    touched.insert(id.node);
                    _roots_add.emplace_back(id.node, p.value);
                }
                _props.insert(id, std::move(p.value));
            }
        }
        for (auto& line : _logs_d)
            _logs.push_back(std::move(line));
        _logs_d.clear();
        dbg("apply chk4");
        while (!_free_edges_d.empty()) {
            _free_edges.push_back(_free_edges_d.back());
            _free_edges_d.pop_back();
        }
        _drawn_edges_d.clear();
        // The pending tables now describe the committed layer; they are dropped so that the
        // component update and the updater's destructor see a clean pending layer.
        clear_pending_tables();
        _props_d.clear();
        if (_filter_stat != filter_mode::none)
            fold_filter();
        touched.erase(0);
        return update_cc(touched);
    } catch (...) {
        _broken = true;
        throw;
    }
}

bool edge_model::updater::apply()
{
    return _m.do_apply();
}

void edge_model::updater::reset_filter()
{
    _m._filter_edges_d.clear();
    _m._filter_vertices_d.clear();
    _m._filter_props_d.clear();
    _m._filter_stat = filter_mode::rebuild;
}

bool edge_model::view::equal(const view& other) const
{
    const edge_model& a = _m;
    const edge_model& b = other._m;
    if (a._vertices.size() != b._vertices.size())
        return false;
    for (const auto& [id, v] : a._vertices) {
        auto it = b._vertices.find(id);
        if (it == b._vertices.end() || !(it->second.attr == v.attr) ||
            it->second.edges.size() != v.edges.size())
            return false;
    }
    if (a._edges.size() != b._edges.size())
        return false;
    auto sorted = [](const edge_model& m) {
        std::vector<const std::pair<const edge_id, edge_info>*> list;
        list.reserve(m._edges.size());
        for (const auto& e : m._edges)
            list.push_back(&e);
        std::sort(list.begin(), list.end(), [](auto x, auto y) { return x->first < y->first; });
        return list;
    };
    auto ea = sorted(a), eb = sorted(b);
    for (std::size_t i = 0; i < ea.size(); ++i) {
        const edge_info& x = ea[i]->second;
        const edge_info& y = eb[i]->second;
        if (x.left != y.left || x.right != y.right || x.nodes != y.nodes || x.points != y.points)
            return false;
    }
    if (a._props.size() != b._props.size())
        return false;
    for (const auto& [id, value] : a._props) {
        auto it = b._props.find(id);
        if (it == b._props.end())
            return false;
        if (it->second != value) {
            dbg(it->second, "!=", value);
            return false;
        }
    }
    return true;
}

} // namespace vorn
