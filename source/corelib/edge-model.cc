// The edge model's guards, its lookups through the layers and the primitive changes of the
// pending layer.
#include "vorn/edge-model.hh"

#include "vorn/detail/edge-model-refs.hh"

#include <system_error>

namespace vorn {

edge_model::edge_model() = default;
edge_model::~edge_model() = default;

// --- guards ---------------------------------------------------------------------------------

edge_model::reader::reader(edge_model& m) : _m(m)
{
    std::unique_lock wait(_m._mtx_waiting);
    _m._cv_waiting.wait(wait, [&] { return _m._upd_waiting == 0; });
    // std::shared_mutex blocks instead of reporting "try again"; a deadlock comes out as
    // std::system_error, as the lock reports it.
    _m._lock.lock_shared();
}

edge_model::reader::~reader()
{
    _m._lock.unlock_shared();
}

edge_model::loader::loader(edge_model& m) : reader(m)
{
    _m._mtx_load.lock();
}

edge_model::loader::~loader()
{
    _m._mtx_load.unlock();
}

edge_model::updater::updater(edge_model& m) : _m(m)
{
    {
        std::lock_guard wait(_m._mtx_waiting);
        ++_m._upd_waiting;
    }
    _m._lock.lock();
    _m._mtx_load.lock();
}

edge_model::updater::~updater()
{
    _m._edges_del.clear();
    _m._roots_del.clear();
    _m._roots_add.clear();
    _m._roots_chg.clear();
    _m.discard_pending();
    // _mtx_load goes before _mtx_waiting is taken, so that the locks are always taken in one
    // order (_mtx_waiting, _lock, _mtx_load). No loader can be waiting for _mtx_load here: new
    // ones are held back at _cv_waiting while this updater is counted.
    _m._lock.unlock();
    _m._mtx_load.unlock();
    {
        std::lock_guard wait(_m._mtx_waiting);
        if (--_m._upd_waiting == 0)
            _m._cv_waiting.notify_all();
    }
}

void edge_model::clear_pending_tables()
{
    // After a large pending layer (a snapshot, a long batch) its memory goes back to the heap;
    // small ones keep their table for the next batch.
    if (_nodes_d.bucket_count() > (1u << 16))
        decltype(_nodes_d){}.swap(_nodes_d);
    else
        _nodes_d.clear();
    if (_moved_d.bucket_count() > (1u << 16))
        decltype(_moved_d){}.swap(_moved_d);
    else
        _moved_d.clear();
    if (_vertices_d.bucket_count() + _edges_d.bucket_count() > (1u << 14)) {
        _pool_d.release_with(_vertices_d, _edges_d);
    } else {
        _vertices_d.clear();
        _edges_d.clear();
    }
}

void edge_model::discard_pending()
{
    clear_pending_tables();
    _props_d.clear();
    _logs_d.clear();
    _filter_stat = filter_mode::none;
    _filter_edges_d.clear();
    _filter_vertices_d.clear();
    _filter_props_d.clear();
    // Ids released by a discarded update were never freed in the committed layer, and ids it took
    // from the free list are free again. After an apply both lists are empty.
    _free_edges_d.clear();
    while (!_drawn_edges_d.empty()) {
        _free_edges.push_back(_drawn_edges_d.back());
        _drawn_edges_d.pop_back();
    }
}

// --- lookups --------------------------------------------------------------------------------

edge_model::position edge_model::node_position(node_id n) const
{
    if (auto it = _nodes_d.find(n); it != _nodes_d.end())
        return it->second.state == removed ? position{} : it->second.value;
    if (auto it = _nodes.find(n); it != _nodes.end()) {
        const position p = it->second;
        if (p.edge != 0 && !_moved_d.empty()) [[unlikely]]
            if (auto m = _moved_d.find(p.edge); m != _moved_d.end())
                return m->second.place(p, n);
        return p;
    }
    return {};
}

const edge_model::edge_info* edge_model::get_edge(edge_id e) const
{
    if (auto it = _edges_d.find(e); it != _edges_d.end())
        return it->second.state == added ? &it->second.value : nullptr;
    if (auto it = _edges.find(e); it != _edges.end())
        return &it->second;
    return nullptr;
}

const edge_model::vert_info* edge_model::get_vertex(vertex_id v) const
{
    if (auto it = _vertices_d.find(v); it != _vertices_d.end())
        return it->second.state == removed ? nullptr : &it->second.value;
    if (auto it = _vertices.find(v); it != _vertices.end())
        return &it->second;
    return nullptr;
}

bool edge_model::node_in_bbox(const std::array<node_attr, 2>& box, node_id n) const
{
    position p = node_position(n);
    const node_attr* a = nullptr;
    if (p.edge == 0) {
        if (p.index == 0)
            return false;
        const vert_info* v = get_vertex(p.index);
        if (!v)
            return false;
        a = &v->attr;
    } else {
        const edge_info* e = get_edge(p.edge);
        if (!e || p.point() >= e->points.size())
            return false;
        a = &e->points[p.point()];
    }
    for (int c = 0; c < 3; ++c)
        if (a->ipos[c] < box[0].ipos[c] || a->ipos[c] > box[1].ipos[c])
            return false;
    return true;
}

bool edge_model::has_root_layered(node_id n) const
{
    prop_id id{n, "root"};
    if (auto it = _props_d.find(id); it != _props_d.end())
        return it->second.state != removed;
    return _props.contains(id);
}

// --- primitives -----------------------------------------------------------------------------

namespace {

// Shared rule of the removals: a tombstone fails, a change becomes a tombstone, an addition
// disappears; without a pending entry a tombstone is made and the key must be committed.
template <typename Pending, typename Committed, typename Key>
bool remove_rule(Pending& pend, const Committed& committed, const Key& key)
{
    auto it = pend.find(key);
    if (it != pend.end()) {
        switch (it->second.state) {
        case edge_model::removed:
            return false;
        case edge_model::changed:
            it->second.state = edge_model::removed;
            return true;
        default:
            pend.erase(it);
            return true;
        }
    }
    pend.emplace(key, typename Pending::mapped_type{edge_model::removed, {}});
    return committed.find(key) != committed.end();
}

} // namespace

bool edge_model::chg_node(node_id n, position pos)
{
    auto [it, fresh] = _nodes_d.try_emplace(n, pending<position>{changed, pos});
    if (fresh)
        return _nodes.contains(n);
    if (it->second.state == removed)
        return false;
    it->second.value = pos;
    return true;
}

bool edge_model::del_node(node_id n)
{
    return remove_rule(_nodes_d, _nodes, n);
}

edge_model::vertex_id edge_model::add_vert(node_id n, const node_attr& attr)
{
    // A committed vertex has its node committed at it: for a node that neither layer holds the
    // committed vertex table need not be searched (a cold look-up per new vertex once the
    // committed layer is large), and the apply checks every addition against it all the same.
    bool committed_node = true;
    auto it = _nodes_d.find(n);
    if (it != _nodes_d.end()) {
        if (it->second.state != removed)
            return 0;
        it->second = {changed, position::at_vertex(n)};
    } else {
        _nodes_d.emplace(n, pending<position>{added, position::at_vertex(n)});
        if (_nodes.contains(n))
            return 0;
        committed_node = false;
    }
    vert_info rec;
    rec.attr = attr;
    return new_vert(n, std::move(rec), committed_node) ? n : 0;
}

bool edge_model::new_vert(vertex_id id, vert_info&& rec, bool maybe_committed)
{
    auto [it, fresh] = _vertices_d.try_emplace(id, pending<vert_info>{added, {}});
    if (!fresh) {
        if (it->second.state != removed)
            return false;
        it->second = {changed, std::move(rec)};
        return true;
    }
    it->second.value = std::move(rec);
    return !maybe_committed || !_vertices.contains(id);
}

edge_model::vert_info* edge_model::chg_vert(vertex_id id)
{
    auto it = _vertices_d.find(id);
    if (it != _vertices_d.end())
        return it->second.state == removed ? nullptr : &it->second.value;
    auto cit = _vertices.find(id);
    if (cit == _vertices.end())
        return nullptr;
    return &_vertices_d.emplace(id, pending<vert_info>{changed, cit->second}).first->second.value;
}

bool edge_model::del_vert(vertex_id id)
{
    return remove_rule(_vertices_d, _vertices, id);
}

edge_model::edge_id edge_model::new_edge(edge_info&& rec)
{
    return place_edge(std::move(rec)).first;
}

std::pair<edge_model::edge_id, edge_model::edge_info*> edge_model::place_edge(edge_info&& rec)
{
    // Every edge id comes from here: one the counter hands out has never been given, so only an
    // id taken back from the free list is looked up among the committed edges.
    edge_id id;
    if (!_free_edges.empty()) {
        id = _free_edges.back();
        _free_edges.pop_back();
        _drawn_edges_d.push_back(id);
        if (_edges.contains(id))
            return {0, nullptr};
    } else {
        id = ++_last_edge;
    }
    auto [it, fresh] = _edges_d.try_emplace(id, pending<edge_info>{added, std::move(rec)});
    if (!fresh)
        return {0, nullptr};
    return {id, &it->second.value};
}

bool edge_model::del_edge(edge_id id)
{
    auto it = _edges_d.find(id);
    if (it != _edges_d.end()) {
        if (it->second.state == removed)
            return false;
        _edges_d.erase(it);
    } else {
        _edges_d.emplace(id, pending<edge_info>{removed, {}});
        if (!_edges.contains(id))
            return false;
    }
    _free_edges_d.push_back(id);
    return true;
}

using edge_model_PRIV::replace_once;

edge_model::edge_info* edge_model::chg_edge(edge_id id)
{
    auto it = _edges_d.find(id);
    if (it != _edges_d.end())
        return it->second.state == added ? &it->second.value : nullptr;
    auto cit = _edges.find(id);
    if (cit == _edges.end())
        return nullptr;
    const edge_info& old = cit->second;
    edge_info copy;
    copy.left = old.left;
    copy.right = old.right;
    copy.nodes = old.nodes;
    copy.points = old.points;
    edge_id d = new_edge(std::move(copy));
    if (d == 0)
        return nullptr;
    vert_info* vl = chg_vert(old.left);
    if (!vl || !replace_once(vl->edges, {id, 0}, {d, 0}))
        return nullptr;
    vert_info* vr = chg_vert(old.right);
    if (!vr || !replace_once(vr->edges, {id, 1}, {d, 1}))
        return nullptr;
    for (std::uint32_t i = 1; i + 1 < old.nodes.size(); ++i)
        if (!chg_node(old.nodes[i], position::on_edge(d, i)))
            return nullptr;
    if (!del_edge(id))
        return nullptr;
    return &_edges_d.at(d).value;
}

bool edge_model::add_prop(const prop_id& id, std::string value)
{
    auto it = _props_d.find(id);
    if (it != _props_d.end()) {
        if (it->second.state != removed)
            return false;
        it->second = {changed, std::move(value)};
        return true;
    }
    _props_d.emplace(id, pending<std::string>{added, std::move(value)});
    return !_props.contains(id);
}

bool edge_model::del_prop(const prop_id& id)
{
    return remove_rule(_props_d, _props, id);
}

} // namespace vorn
