// The visible subset: the part of the model inside the filter box (or a highlight). A loader
// computes the changes; the next apply folds them into the sets that readers draw.
#include "vorn/detail/edge-model-debug.hh"
#include "vorn/edge-model.hh"

namespace vorn {

using edge_model_PRIV::dbg;

namespace {

using box_t = std::array<node_attr, 2>;
using filter_mode = edge_model::filter_mode;
using filter_op = edge_model::filter_op;

// Values 0 to 2 become the lower corner r[0] and values 3 to 5 the upper corner r[1], in the
// integer units of stored positions, so that inside() compares integers only.
box_t to_fixed(const std::array<double, 6>& b)
{
    box_t r{};
    for (int c = 0; c < 3; ++c) {
        r[0].ipos[c] = node_attr::double_to_ipos(b[c]);
        r[1].ipos[c] = node_attr::double_to_ipos(b[3 + c]);
    }
    return r;
}

// One axis with its lower bound above its upper bound makes the box empty; equal bounds do not.
bool empty_box(const std::array<double, 6>& b)
{
    return b[0] > b[3] || b[1] > b[4] || b[2] > b[5];
}

bool inside(const box_t& box, const node_attr& a)
{
    for (int c = 0; c < 3; ++c)
        if (a.ipos[c] < box[0].ipos[c] || a.ipos[c] > box[1].ipos[c])
            return false;
    return true;
}

// One pass over a kind. visible(key, content) judges an entry; `set` is the current subset.
// A rebuild records the whole new subset, an incremental pass the changes to `set`.
template <typename Committed, typename Pending, typename Set, typename Out, typename Visible>
bool pass(filter_mode mode, const Committed& committed, const Pending& pend, const Set& set,
          Out& out, Visible&& visible)
{
    // A rebuild does not look at `set`. A committed key that also has a pending entry is skipped
    // here and judged by its pending state in the second loop, so no key is judged twice.
    if (mode == filter_mode::rebuild) {
        dbg(1, "filter_objects");
        for (const auto& [key, value] : committed)
            if (pend.find(key) == pend.end() && visible(key, value))
                out.emplace(key, filter_op::add);
        dbg(1, "filter_objects mid");
        for (const auto& [key, p] : pend) {
            bool present = committed.find(key) != committed.end();
            switch (p.state) {
            case edge_model::removed:
                if (!present)
                    return false;
                break;
            case edge_model::changed:
                if (!present)
                    return false;
                if (visible(key, p.value))
                    out.emplace(key, filter_op::add);
                break;
            case edge_model::added:
                if (present)
                    return false;
                if (visible(key, p.value))
                    out.emplace(key, filter_op::add);
                break;
            default:
                return false;
            }
        }
        dbg(1, "filter_objects end");
        return true;
    }
    dbg(1, "filter_objects_delta");
    for (const auto& [key, p] : pend) {
        bool present = committed.find(key) != committed.end();
        bool in_set = set.contains(key);
        switch (p.state) {
        case edge_model::removed:
            if (!present)
                return false;
            // Recorded only for a member of the subset, since check_filter_fold refuses to remove
            // a key that is not there.
            if (in_set)
                out.emplace(key, filter_op::remove);
            break;
        case edge_model::added:
            if (present)
                return false;
            if (visible(key, p.value))
                out.emplace(key, filter_op::add);
            break;
        case edge_model::changed: {
            if (!present)
                return false;
            // Only a change of visibility is recorded. An entry that moves from one place inside
            // the box to another keeps its membership and yields no change.
            bool vis = visible(key, p.value);
            if (vis && !in_set)
                out.emplace(key, filter_op::add);
            else if (!vis && in_set)
                out.emplace(key, filter_op::remove);
            break;
        }
        default:
            return false;
        }
    }
    dbg(1, "filter_objects_delta end");
    return true;
}

} // namespace

// Fills the three change maps from the stored box without touching the visible sets; fold_filter
// does that later. Returns false when a pending entry contradicts the committed layer, such as an
// added key that is already there.
bool edge_model::do_filter(filter_mode mode)
{
    _filter_edges_d.clear();
    _filter_vertices_d.clear();
    _filter_props_d.clear();
    // Stored before the empty-box return, so that a rebuild with an empty box succeeds with no
    // changes and the fold then empties the subset. An incremental pass with an empty box leaves
    // it as it is.
    _filter_stat = mode;
    if (empty_box(_filter_bbox))
        return true;
    if (mode == filter_mode::incremental)
        dbg(1, "do filter");
    const box_t box = to_fixed(_filter_bbox);
    bool ok = pass(mode, _edges, _edges_d, _filter_edges, _filter_edges_d,
                   [&](edge_id, const edge_info& e) {
                       // One point inside is enough for the whole edge. A segment that crosses the
                       // box with no point of its own in it does not count.
                       for (const auto& p : e.points)
                           if (inside(box, p))
                               return true;
                       return false;
                   }) &&
              pass(mode, _vertices, _vertices_d, _filter_vertices, _filter_vertices_d,
                   [&](vertex_id, const vert_info& v) { return inside(box, v.attr); });
    if (ok) {
        dbg(1, "filter_props");
        ok =
            pass(mode, _props, _props_d, _filter_props, _filter_props_d,
                 [&](const prop_id& id, const std::string&) { return node_in_bbox(box, id.node); });
    }
    if (!ok) {
        // Nothing of a failed computation may reach the visible subset.
        _filter_edges_d.clear();
        _filter_vertices_d.clear();
        _filter_props_d.clear();
        // With the maps empty and the mode reset, a fold changes nothing; left at rebuild it would
        // empty the visible sets.
        _filter_stat = filter_mode::none;
    }
    return ok;
}

bool edge_model::loader::filter(const std::array<double, 6>& box)
{
    dbg(1, "begin filter (.)");
    // Kept for later incremental passes, which are given no box of their own.
    _m._filter_bbox = box;
    return _m.do_filter(filter_mode::rebuild);
}

bool edge_model::loader::filter()
{
    dbg(1, "begin filter ()");
    return _m.do_filter(filter_mode::incremental);
}

// Tells whether the recorded changes fit the sets, without changing either. It belongs before
// fold_filter, whose insert and erase would silently accept a misfit.
bool edge_model::check_filter_fold() const
{
    auto fits = [this](const auto& changes, const auto& set) {
        for (const auto& [key, op] : changes) {
            // A rebuild starts from cleared sets, so its keys count as absent: an add fits, a
            // remove does not.
            bool in_set = _filter_stat == filter_mode::rebuild ? false : set.contains(key);
            if ((op == filter_op::add && in_set) || (op == filter_op::remove && !in_set) ||
                (op != filter_op::add && op != filter_op::remove))
                return false;
        }
        return true;
    };
    return fits(_filter_vertices_d, _filter_vertices) && fits(_filter_edges_d, _filter_edges) &&
           fits(_filter_props_d, _filter_props);
}

void edge_model::fold_filter()
{
    dbg(1, "apply chk5 upd filter");
    // Clearing has to come before the inserts below, or the old subset would survive beside the
    // new one.
    if (_filter_stat == filter_mode::rebuild) {
        _filter_edges.clear();
        _filter_vertices.clear();
        _filter_props.clear();
    }
    for (const auto& [id, op] : _filter_vertices_d) {
        if (op == filter_op::add)
            _filter_vertices.insert(id);
        else
            _filter_vertices.erase(id);
    }
    for (const auto& [id, op] : _filter_edges_d) {
        if (op == filter_op::add) {
            _filter_edges.insert(id);
        } else {
            dbg(1, "del edge filter: ", id);
            _filter_edges.erase(id);
        }
    }
    for (const auto& [id, op] : _filter_props_d) {
        if (op == filter_op::add)
            _filter_props.insert(id);
        else
            _filter_props.erase(id);
    }
}

} // namespace vorn
