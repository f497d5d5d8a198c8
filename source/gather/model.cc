// The server model's tables and the primitive operations out of which every delta is prepared,
// with the two ways a prepared delta ends.
#include "gather/model.hh"

#include "gather/commit-stats.hh"
#include "gather/model-group.hh"
#include "vorn/assert.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <cmath>

namespace vorn {

using namespace gather_PRIV;

// A delta passes through here in stages: begin_delta fixes its first node id, the add, del and
// touch operations enter additions into the tables and note changes in the record maps, and
// apply_modifications or discard_modifications empties those maps again. Reference counts change
// only in _nref_mods until apply, so the stored counts stay as they were before the delta. The
// change lists and bounding_box read the records and segments and must be called before apply,
// which empties both. While _loading_archive is set additions leave no record, so discard could
// not take them out again.
gather_model::gather_model() = default;

gather_model::gather_model(std::string path)
{
    load(path);
}

gather_model::~gather_model() = default;

// Holding the lock is the sign that a delta may still be pending. The rollback comes before the
// unlock so that no other thread meets half a delta. After apply_modifications the records are
// empty and _num_logs matches the logs, so the discard then changes nothing.
gather_model::pending_commit::~pending_commit()
{
    if (_lck.owns_lock()) {
        _model->discard_modifications();
        _lck.unlock();
    }
}

std::uint32_t gather_model::begin_delta(std::uint64_t nodes, std::uint64_t links,
                                        std::uint64_t props)
{
    _nodes.presize(nodes);
    _links.presize(links);
    _props.presize(props);
    _limit_hit = false;
    // Counted from _last_nid, which only apply and unapply move, so ids handed out by a discarded
    // delta are given again: with _last_nid 10 every attempt starts at 11. After 0xFFFFFFFF the
    // sum wraps to 0, which add_node refuses.
    _next_nid = _last_nid + 1;
    return _next_nid;
}

node_id gather_model::add_node(const node_attr& attr)
{
    const node_id d = _next_nid;
    if (d == 0) // the identifiers are used up
        return 0;
    // The id is used up even if the node is refused below; the caller discards the whole delta
    // then, and begin_delta sets the counter back.
    ++_next_nid;
    if (_loading_archive) {
        // The load of the model's own archive is never rolled back or undone (a refused stored
        // commit ends it), nobody reads its change lists, and a delta that adds only adds: the
        // table alone tells a node that is there already.
        return _nodes.direct().try_emplace(d, node_rec{attr, 0}).second ? d : 0;
    }
    auto [mit, fresh] = _node_mods->try_emplace(d);
    if (!fresh)
        return 0;
    auto [nit, added] = _nodes.try_emplace(d, node_rec{attr, 0});
    if (!added) {
        // The record must go, or discard_modifications would take it for this delta's addition.
        _node_mods->erase(mit);
        return 0;
    }
    mit->second.kind = mod_added;
    mit->second.entry = nit;
    return d;
}

// Returns the count as the delta has left it so far, making it from the stored one on first use: a
// stored 0x00020003 becomes links 3 and props 2. Null means that the node is not in the table. The
// stored count itself is not touched.
nref_mod* gather_model::pending_ref(node_id id)
{
    auto it = _nref_mods->find(id);
    if (it != _nref_mods->end())
        return &it->second;
    node_entry* nit = _nodes.find(id);
    if (!nit)
        return nullptr;
    const std::uint32_t nref = nit->second.nref;
    return &_nref_mods->emplace(id, nref_mod{&nit->second, nref & 0xFFFF, nref >> 16})
                .first->second;
}

bool gather_model::add_ref(node_id id, std::uint32_t links, std::uint32_t props)
{
    nref_mod* m = pending_ref(id);
    if (!m)
        return false;
    // Both halves are tested before either is raised, so a refusal leaves the pending count as it
    // was.
    if (m->links + links > max_refs || m->props + props > max_refs) {
        _limit_hit = true;
        return false;
    }
    m->links += links;
    m->props += props;
    return true;
}

// Orders the pair, makes sure that both ends exist and have room, and only then enters the link
// and raises both link counts. A link this delta has removed still has its record, so it cannot be
// added again in the same delta.
bool gather_model::add_link(link_id key)
{
    if (key.first == key.second || key.first == 0 || key.second == 0)
        return false; // a loop could never be removed again, nor could its node
    if (key.second > key.first) {
        print("add link: ", key.first, " ", key.second);
        // The larger id goes first, so (3, 7) and (7, 3) are the same entry (7, 3) and a duplicate
        // is found in either order.
        std::swap(key.first, key.second);
    }
    // Both counts must have room before anything is entered.
    nref_mod* a = pending_ref(key.first);
    // This call may insert into _nref_mods and rehash it; a stays valid because an unordered_map
    // keeps its elements in place.
    nref_mod* b = pending_ref(key.second);
    if (!a || !b)
        return false;
    if (a->links >= max_refs || b->links >= max_refs) {
        _limit_hit = true;
        return false;
    }
    if (_loading_archive) {
        // As in add_node.
        if (!_links.direct().insert(key).second)
            return false;
        ++a->links;
        ++b->links;
        return true;
    }
    auto [mit, fresh] = _link_mods->try_emplace(key);
    if (!fresh)
        return false;
    auto [lit, added] = _links.insert(key);
    if (!added) {
        // The link was there before the delta; a record left behind would let a rollback erase it.
        _link_mods->erase(mit);
        return false;
    }
    mit->second.kind = mod_added;
    mit->second.entry = lit;
    ++a->links;
    ++b->links;
    return true;
}

bool gather_model::add_prop(prop_id key, std::string value)
{
    vorn_assert(key.node != 0 && !key.key.empty());
    nref_mod* m = pending_ref(key.node);
    if (!m)
        return false;
    if (m->props >= max_refs) {
        _limit_hit = true;
        return false;
    }
    if (_loading_archive) {
        // As in add_node.
        if (!_props.direct().try_emplace(std::move(key), std::move(value)).second) {
            print("dup prop");
            return false;
        }
        ++m->props;
        return true;
    }
    // The record takes a copy of the key, which is moved into the property table only afterwards.
    auto [mit, fresh] = _prop_mods->try_emplace(key);
    if (!fresh) {
        print("dup prop mod");
        return false;
    }
    auto [pit, added] = _props.try_emplace(std::move(key), std::move(value));
    if (!added) {
        print("dup prop");
        _prop_mods->erase(mit);
        return false;
    }
    mit->second.kind = mod_added;
    mit->second.entry = pit;
    ++m->props;
    return true;
}

bool gather_model::del_link(link_id key)
{
    const link_id* lit = _links.find(key);
    if (!lit)
        return false;
    auto [mit, fresh] = _link_mods->try_emplace(key);
    if (!fresh)
        return false; // added or removed by this delta
    // The link stays in the table until apply_modifications, so dropping this record is enough to
    // roll back. The counts fall at once, which lets del_node accept an end whose last link has
    // just gone.
    mit->second.kind = mod_removed;
    mit->second.entry = lit;
    unref_node(key.first, link_ref);
    unref_node(key.second, link_ref);
    return true;
}

bool gather_model::del_node(node_id id)
{
    node_entry* nit = _nodes.find(id);
    if (!nit)
        return false;
    auto pit = _nref_mods->find(id);
    // A pending count overrides the stored one: a node stored with 1 link whose link this delta
    // removed has 0 and may go, while one stored with 0 that has just gained a link may not.
    if (pit != _nref_mods->end() ? pit->second.nref() != 0 : nit->second.nref != 0)
        return false;
    auto [mit, fresh] = _node_mods->try_emplace(id);
    if (!fresh)
        return false; // added, changed or removed by this delta
    mit->second.kind = mod_removed;
    mit->second.entry = nit;
    if (pit != _nref_mods->end())
        pit->second.rec = nullptr; // no count is written into a removed node
    return true;
}

// Lowers one half of the pending count and returns both halves packed together, so 0 means that
// neither a link nor a property is left.
std::uint32_t gather_model::unref_node(node_id id, std::uint32_t v)
{
    auto it = _nref_mods->find(id);
    if (it == _nref_mods->end()) {
        node_entry* nit = _nodes.find(id);
        // clang-format off
        vorn_assert(nit!=nullptr);
        // clang-format on
        const std::uint32_t nref = nit->second.nref;
        it = _nref_mods->emplace(id, nref_mod{&nit->second, nref & 0xFFFF, nref >> 16}).first;
    }
    auto& m = it->second;
    if (v == prop_ref) {
        vorn_assert(m.props >= 1);
        --m.props;
    } else {
        vorn_assert(v == link_ref && m.links >= 1);
        --m.links;
    }
    return m.nref();
}

// While the model loads its own archive no segment is read before the set is emptied again,
// and every step touches only nodes it has just found, added or reached over a link: the
// touch does nothing then.
void gather_model::touch(node_id a)
{
    if (_loading_archive)
        return;
    const auto& p = _nodes.at(a).attr.ipos;
    // A segment from the point to itself lets bounding_box treat a lone node like a link.
    _spatinfo.segments.insert(segment{p, p});
}

void gather_model::touch(node_id a, node_id b)
{
    if (_loading_archive)
        return;
    const auto& p = _nodes.at(a).attr.ipos;
    const auto& q = _nodes.at(b).attr.ipos;
    _spatinfo.segments.insert(segment{p, q});
}

namespace {

// Empties the segment set by the same size classes as the tables.
void reset_segments(std::unordered_set<segment, segment_hash>& s)
{
    // The swap hands the large bucket array to a temporary that frees it at once; clear leaves the
    // buckets for the next delta.
    if (s.size() > 8191)
        std::unordered_set<segment, segment_hash>().swap(s);
    else
        s.clear();
}

} // namespace

// Writes counts, then nodes, links and properties, emptying each record map once it is done.
// Additions are in the tables already and matter here only to undo, which gets the old value of
// whatever is overwritten or erased.
std::uint32_t gather_model::apply_modifications(applied_delta* undo)
{
    // Taken first, because the end of this function overwrites both members.
    if (undo) {
        undo->num_logs = _num_logs;
        undo->last_nid = _last_nid;
    }
    // The records point into the tables; while a snapshot holds them frozen, every change goes
    // through writable() into the overlay instead.
    // Counts first: a removed node's record has no node reference any more.
    for (auto& [id, m] : *_nref_mods) {
        if (m.rec) {
            if (undo)
                undo->counts.emplace_back(id, m.rec->nref);
            node_rec& rec = _nodes.frozen() ? _nodes.writable(id).second : *m.rec;
            rec.nref = m.nref();
        }
    }
    _nref_mods.reset();
    for (auto& [id, m] : *_node_mods) {
        switch (m.kind) {
        case mod_added:
            if (undo)
                undo->added_nodes.push_back(id);
            break;
        case mod_removed:
            // Where del_node cleared the pending rec, the loop above skipped this node and the
            // record still has its count from before the delta. A node that lost its only link
            // here is thus saved with count 1, which fits the link that unapply inserts again.
            if (undo)
                undo->removed_nodes.emplace_back(id, m.entry->second);
            _nodes.erase(id);
            break;
        case mod_changed:
            if (undo)
                undo->changed_nodes.emplace_back(id, m.entry->second.attr);
            // Only the attributes are assigned, so a count written by the first loop survives.
            _nodes.writable(id, m.entry).second.attr = m.value;
            break;
        default:
            vorn_assert(0);
        }
    }
    _node_mods.reset();
    for (auto& [key, m] : *_link_mods) {
        if (m.kind == mod_removed) {
            if (undo)
                undo->removed_links.push_back(key);
            _links.erase(key);
        } else {
            vorn_assert(m.kind == mod_added);
            if (undo)
                undo->added_links.push_back(key);
        }
    }
    _link_mods.reset();
    for (auto& [key, m] : *_prop_mods) {
        switch (m.kind) {
        case mod_added:
            if (undo)
                undo->added_props.push_back(key);
            break;
        case mod_removed:
            if (undo) {
                // A frozen entry is only read.
                undo->removed_props.emplace_back(key, _props.frozen() ? m.entry->second
                                                                      : std::move(m.entry->second));
            }
            _props.erase(key);
            break;
        case mod_changed: {
            std::string& value = _props.writable(key, m.entry).second;
            if (undo) {
                // The swap leaves the old value in the record, from where it moves into undo
                // without a string copy.
                std::swap(value, m.value);
                undo->changed_props.emplace_back(key, std::move(m.value));
            } else {
                value = std::move(m.value);
            }
            break;
        }
        default:
            vorn_assert(0);
        }
    }
    _prop_mods.reset();
    reset_segments(_spatinfo.segments);
    // From here on the delta's logs are kept: discard_modifications cuts the list back to this
    // length.
    _num_logs = _logs.size();
    // _next_nid is one past the last id given: a delta that began at 11 and added three nodes
    // leaves it at 14, so the last id is 13.
    _last_nid = _next_nid - 1;
    return _last_nid;
}

// Works on the tables directly and leaves no records. A key has at most one record per delta, so
// the added, removed and changed lists do not overlap. Nodes are put back before the counts, which
// are written only to nodes that exist.
void gather_model::unapply(const applied_delta& undo)
{
    for (const auto& key : undo.added_props)
        _props.erase(key);
    for (const auto& [key, value] : undo.removed_props)
        _props.try_emplace(key, value);
    for (const auto& [key, value] : undo.changed_props)
        _props.writable(key).second = value;
    for (const auto& key : undo.added_links)
        _links.erase(key);
    for (const auto& key : undo.removed_links)
        _links.insert(key);
    for (node_id id : undo.added_nodes)
        _nodes.erase(id);
    for (const auto& [id, rec] : undo.removed_nodes)
        _nodes.try_emplace(id, rec);
    for (const auto& [id, attr] : undo.changed_nodes)
        _nodes.writable(id).second.attr = attr;
    // A node the delta added is gone again and needs no count.
    for (const auto& [id, nref] : undo.counts) {
        if (_nodes.contains(id))
            _nodes.writable(id).second.nref = nref;
    }
    _logs.truncate(undo.num_logs);
    _num_logs = undo.num_logs;
    _last_nid = undo.last_nid;
}

void gather_model::discard_modifications()
{
    for (auto& [id, m] : *_node_mods) {
        // A new record starts with kind 0, which is mod_added, so one whose insertion was cut
        // short by an exception looks like an addition. Its null entry shows that nothing was
        // entered and nothing may be erased.
        if (m.kind == mod_added && m.entry)
            _nodes.erase(id);
    }
    _node_mods.reset();
    for (auto& [key, m] : *_link_mods) {
        if (m.kind == mod_added && m.entry)
            _links.erase(key);
    }
    _link_mods.reset();
    for (auto& [key, m] : *_prop_mods) {
        if (m.kind == mod_added && m.entry)
            _props.erase(key);
    }
    _prop_mods.reset();
    // No pending count has reached a node's record yet, so dropping them restores the old counts.
    _nref_mods.reset();
    reset_segments(_spatinfo.segments);
    _logs.truncate(_num_logs);
}

void gather_model::modified_nodes(std::vector<node_change>& out) const
{
    for (const auto& [id, m] : *_node_mods) {
        switch (m.kind) {
        case mod_added:
            // clang-format off
            vorn_assert(m.entry!=nullptr);
            // clang-format on
            out.push_back({id, m.entry->second.attr, +1});
            break;
        case mod_removed:
            out.push_back({id, node_attr{}, -1});
            break;
        case mod_changed:
            // The table still holds the old attributes before apply; the new ones are in the
            // record.
            out.push_back({id, m.value, 0});
            break;
        default:
            vorn_assert(0);
        }
    }
}

void gather_model::modified_links(std::vector<link_change>& out) const
{
    for (const auto& [key, m] : *_link_mods) {
        if (m.kind == mod_added) {
            // clang-format off
            vorn_assert(m.entry!=nullptr);
            // clang-format on
            out.push_back({key.first, key.second, +1});
        } else {
            vorn_assert(m.kind == mod_removed);
            out.push_back({key.first, key.second, -1});
        }
    }
}

void gather_model::modified_props(std::vector<prop_change>& out) const
{
    for (const auto& [key, m] : *_prop_mods) {
        switch (m.kind) {
        case mod_added:
            // clang-format off
            vorn_assert(m.entry!=nullptr);
            // clang-format on
            out.push_back({key.node, key.key, m.entry->second, +1});
            break;
        case mod_removed:
            out.push_back({key.node, key.key, std::string{}, -1});
            break;
        case mod_changed:
            out.push_back({key.node, key.key, m.value, 0});
            break;
        default:
            vorn_assert(0);
        }
    }
}

// Only widens, so the caller must set the starting box, and without segments it comes back
// unchanged. For example {0,0,0,10,10,10} and a point (12,5,-3) give {0,0,-3,12,10,10}.
void gather_model::bounding_box(std::int32_t box[6]) const
{
    for (const auto& s : _spatinfo.segments) {
        for (const auto* p : {&s.p0, &s.p1}) {
            for (int k = 0; k < 3; ++k) {
                box[k] = std::min(box[k], (*p)[k]);
                box[k + 3] = std::max(box[k + 3], (*p)[k]);
            }
        }
    }
}

} // namespace vorn
