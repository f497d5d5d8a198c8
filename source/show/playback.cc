/*
 * Replays an archive of commits and keeps a node map that shows one commit's changes against the
 * state before it. load_commits runs through the whole archive once to collect commit records,
 * users and the overall box; seek_to then moves the model and the caller's map to a commit number.
 * Number 0 is the empty state, and number n shows commit n-1 with its changes marked. _model_ver
 * counts the commits applied to the model and _nodes_ver is the number the map shows; they may
 * differ, and seek_to uses both to choose between stepping and rebuilding.
 */
#include "show/playback.hh"

#include "vorn/error.hh"
#include "vorn/print.hh"
#include "vorn/utility.hh"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vorn::show {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// The archive must hold what the server writes; anything else is a damaged or foreign file and
// fails the load or the jump with a message.
void expect(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("playback: ") + what);
}

// Key "type" with value "3" gives "type=3"; a key with an empty value stands alone, without the
// equals sign.
std::string annot_text(std::string_view key, std::string_view value)
{
    std::string s(key);
    if (!value.empty()) {
        s += '=';
        s += value;
    }
    return s;
}

// The character after the key must be the equals sign or the end, so "root=1" belongs to "root"
// but "roots" does not.
bool annot_of(std::string_view entry, std::string_view key)
{
    return entry.starts_with(key) && (entry.size() == key.size() || entry[key.size()] == '=');
}

// Type, radius and position are derived from the attribute, so they are set together with it;
// state, links and annotations are left alone.
void set_from_attr(NodeData& n, const node_attr& a)
{
    n.attr = a;
    n.type = static_cast<std::int32_t>(a.misc.type());
    n.radius = a.misc.radius();
    for (int i = 0; i < 3; i++)
        n.pos[i] = node_attr::ipos_to_double(a.ipos[i]);
}

NodeData& new_node(NodeMap& nodes, std::uint32_t id, const node_attr& a, DiffState state)
{
    auto [it, fresh] = nodes.try_emplace(id);
    if (!fresh)
        throw std::runtime_error("dup node");
    NodeData& n = it->second;
    n.state = state;
    n.id = id;
    n.root_id = -1;
    set_from_attr(n, a);
    return n;
}

// The compared fields of a node that is about to change, taken from what it shows now.
void keep_old(NodeData& n)
{
    // The copies are of the current values, so this has to run before set_from_attr and before the
    // annotation list is edited.
    NodeMore& m = n.edit_more();
    m.attr0 = n.attr;
    m.type0 = n.type;
    m.radius0 = n.radius;
    m.annots0 = m.annots;
}

} // namespace

playback_helper::playback_helper() : _model(std::make_unique<gather_model>()) {}
playback_helper::~playback_helper() = default;
playback_helper::playback_helper(playback_helper&&) noexcept = default;
playback_helper& playback_helper::operator=(playback_helper&&) noexcept = default;

void playback_helper::load_commits(const std::filesystem::path& path)
{
    _archive.emplace(path.c_str(), true);
    _model = std::make_unique<gather_model>();
    _model_ver = 0;
    // The caller's map is not touched here. A following seek_to(1) takes version 0 to mean an
    // empty map and does not clear it, so the caller must pass an empty one.
    _nodes_ver = 0;
    _infos.clear();
    _bbox = {inf, inf, inf, -inf, -inf, -inf};
    std::set<std::string> users;
    for (std::uint64_t i = 0;; i++) {
        // The entry name is made from a 32-bit number; a larger i would wrap round and read the
        // first commits again.
        expect(i <= 0xFFFFFFFFu, "too many commits");
        char name[32];
        auto sb = _archive->reader_streambuf(to_string_lex(name, static_cast<std::uint32_t>(i)));
        // The first number without an entry ends the history, so commits must be numbered from 0
        // without gaps.
        if (!sb)
            break;
        CommitRecord rec;
        if (!rec.info.load(*sb))
            throw std::runtime_error("commit file no commit info");
        if (rec.info.id != i)
            throw std::runtime_error("commit file wrong id");
        users.insert(rec.info.who);
        _model->load_commit(rec.info, *sb);
        // The changed properties and the box are taken while the commit is loaded but not yet
        // applied.
        _model->modified_props(rec.props_mod);
        _model->bounding_box(rec.bbox.data());
        _model->apply_modifications();
        _model_ver = i + 1;
        for (int k = 0; k < 3; k++) {
            // A minimum above the maximum marks an axis without extent, which must not widen the
            // overall box.
            if (rec.bbox[k] > rec.bbox[k + 3])
                continue;
            _bbox[k] = std::min(_bbox[k], node_attr::ipos_to_double(rec.bbox[k]));
            _bbox[k + 3] = std::max(_bbox[k + 3], node_attr::ipos_to_double(rec.bbox[k + 3]));
        }
        _infos.push_back(std::move(rec));
    }
    _users.assign(users.begin(), users.end());
    _model_ver = _infos.size();
}

// Returns the stream just past the commit info, where load_commit continues. The index must be
// below _infos.size(), which seek_to ensures by checking num first.
std::unique_ptr<Streambuf> playback_helper::open_commit(std::uint64_t i) const
{
    expect(_archive.has_value(), "no archive");
    char name[32];
    auto sb = _archive->reader_streambuf(to_string_lex(name, static_cast<std::uint32_t>(i)));
    expect(sb != nullptr, "commit file missing");
    commit_info info;
    if (!info.load(*sb))
        throw std::runtime_error("commit file no commit info");
    if (info.id != i)
        throw std::runtime_error("commit file wrong id");
    // The archive is read-only to us, but another program may have rewritten it since it was
    // read; a replay must not mix two histories.
    expect(info == _infos[i].info, "commit file changed since it was read");
    return sb;
}

// Returns false if the map already shows num, true if it was changed. To show num, the model is
// first brought to k = num - 1 commits, the map is made to match it, and commit k is laid over
// both. From 5 to 6 the map is stepped; from 5 to 9 the model replays commits 5, 6 and 7 and the
// map is rebuilt; from 5 to 3 the model starts again from nothing. A number out of range throws
// before anything changes.
bool playback_helper::seek_to(std::uint64_t num, NodeMap& nodes)
{
    print("jump to: ", _model_ver, " ", _nodes_ver, " ", num);
    if (num > _infos.size())
        throw std::out_of_range("playback: commit number out of range");
    if (num == _nodes_ver)
        return false;
    // The model stays where it is, so a later jump forward can still continue from it.
    if (num == 0) {
        nodes.clear();
        _nodes_ver = 0;
        return true;
    }
    const std::uint64_t k = num - 1;
    try {
        // Commits are only ever applied forwards, so going back means replaying from the first
        // one.
        if (_model_ver > k) {
            _model = std::make_unique<gather_model>();
            _model_ver = 0;
        }
        while (_model_ver < k) {
            auto sb = open_commit(_model_ver);
            _model->load_commit(_infos[_model_ver].info, *sb);
            _model->apply_modifications();
            _model_ver++;
        }
        if (k == 0) {
            if (_nodes_ver != 0) {
                nodes.clear();
                _nodes_ver = 0;
            }
        } else if (k == _nodes_ver) {
            // The map already shows the state after k commits and only the marks of the last one
            // have to go, which spares a rebuild.
            print("nodes increment");
            // One pass: deleted nodes go, the rest lose their marks.
            nodes.erase_if([](NodeMap::value_type& e) noexcept {
                NodeData& n = e.second;
                if (n.state == DiffState::Del)
                    return true;
                n.state = DiffState::Eq;
                n.root_id = -1;
                for (std::size_t i = 0; i < n.links.size();) {
                    LinkData& l = n.links[i];
                    if (l.state == DiffState::Del) {
                        // i is not advanced after a removal, so that the link now at this position
                        // is examined too.
                        n.links.remove(i);
                        continue;
                    }
                    l.state = DiffState::Eq;
                    l.in_loop = false;
                    i++;
                }
                return false;
            });
        } else {
            nodes_from_model(nodes);
            _nodes_ver = _model_ver;
        }
        expect(_nodes_ver == k, "node map out of step");
        auto sb = open_commit(k);
        // The commit must stay unapplied until the map has been updated: nodes_diff_from_model
        // asks the model for the pending modifications, and keep_old needs a map from before them.
        _model->load_commit(_infos[k].info, *sb);
        nodes_diff_from_model(nodes);
        _model->apply_modifications();
    } catch (...) {
        // Neither the model nor the map can be trusted now: the next jump starts afresh.
        _model = std::make_unique<gather_model>();
        _model_ver = 0;
        nodes.clear();
        _nodes_ver = 0;
        throw;
    }
    _nodes_ver = num;
    _model_ver = num;
    return true;
}

// Rebuilds the map from the model with everything marked Eq. Nodes come first because links and
// properties look up their nodes in the map.
void playback_helper::nodes_from_model(NodeMap& nodes) const
{
    print("nodes from model");
    nodes.clear();
    nodes.reserve(_model->nodes().size());
    for (const auto& [id, rec] : _model->nodes())
        new_node(nodes, id, rec.attr, DiffState::Eq);
    for (const link_id& l : _model->links()) {
        if (l.first == l.second) {
            std::cerr << "loop: " << l.first << '\n';
            continue;
        }
        // A link is stored at both ends, so each node lists its neighbours whatever the order of
        // the pair.
        auto a = nodes.find(l.first), b = nodes.find(l.second);
        expect(a != nodes.end() && b != nodes.end(), "link to a missing node");
        if (a->second.links.find(l.second))
            std::cerr << "dup link: " << l.first << ' ' << l.second << '\n';
        else
            a->second.links.add(l.second, DiffState::Eq);
        if (b->second.links.find(l.first))
            std::cerr << "dup link: " << l.second << ' ' << l.first << '\n';
        else
            b->second.links.add(l.first, DiffState::Eq);
    }
    for (const auto& [key, value] : _model->props()) {
        auto it = nodes.find(key.node);
        expect(it != nodes.end(), "property of a missing node");
        // Keys with a leading dot never become annotations; nodes_diff_from_model passes over them
        // too, so they do not mark a node as changed.
        if (key.key.starts_with('.'))
            continue;
        NodeData& n = it->second;
        n.edit_more().annots.push_back(annot_text(key.key, value));
        if (is_root_annot(key.key, value))
            n.root = true;
    }
    // The model keeps properties in hash order; a step sorts what it touches, so sorting here
    // makes a rebuilt map equal to a stepped one.
    for (auto& [id, n] : nodes)
        if (!n.more().annots.empty())
            std::sort(n.edit_more().annots.begin(), n.edit_more().annots.end());
}

// Expects a map of the state before the loaded commit, with nodes and links marked Eq. The order
// matters: new links may need new nodes, and the property pass decides by the state the node pass
// has set.
void playback_helper::nodes_diff_from_model(NodeMap& nodes) const
{
    print("nodes diff from model");
    std::vector<gather_model::node_change> nc;
    _model->modified_nodes(nc);
    for (const auto& c : nc) {
        // A positive change is an addition, a negative one a removal and 0 a new attribute for an
        // existing node.
        if (c.change > 0) {
            expect(!nodes.contains(c.id), "added node exists");
            new_node(nodes, c.id, c.attr, DiffState::Add);
            continue;
        }
        auto it = nodes.find(c.id);
        expect(it != nodes.end(), "changed node missing");
        NodeData& n = it->second;
        expect(n.state != DiffState::Del && n.state != DiffState::Add, "node changed twice");
        if (c.change < 0) {
            // The node stays in the map with its last attributes so that it can be shown as
            // removed; the next single step erases it.
            n.state = DiffState::Del;
            n.root = false;
            continue;
        }
        keep_old(n);
        const std::array<double, 3> old = n.pos;
        n.state = DiffState::Chg;
        set_from_attr(n, c.attr);
        // The delta is old minus new: a move from x = 10 to x = 12 gives -2, and position plus
        // delta is the old position.
        for (int i = 0; i < 3; i++)
            n.edit_more().delta[i] = old[i] - n.pos[i];
    }

    std::vector<gather_model::link_change> lc;
    _model->modified_links(lc);
    for (const auto& c : lc) {
        if (c.first == c.second)
            continue;
        // Nodes removed by this commit are still in the map, so links that go with them are found
        // here.
        auto a = nodes.find(c.first), b = nodes.find(c.second);
        expect(a != nodes.end() && b != nodes.end(), "link of a missing node");
        LinkData* la = a->second.links.find(c.second);
        LinkData* lb = b->second.links.find(c.first);
        if (c.change < 0) {
            expect(la && lb, "removed link missing");
            la->state = DiffState::Del;
            lb->state = DiffState::Del;
        } else {
            expect(c.change > 0, "link change of kind 0");
            expect(!la && !lb, "added link exists");
            a->second.links.add(c.second, DiffState::Add);
            b->second.links.add(c.first, DiffState::Add);
        }
    }

    std::vector<gather_model::prop_change> pc;
    _model->modified_props(pc);
    // Per node whose annotations gain or lose an entry: which entries are dropped at the end.
    std::unordered_map<std::uint64_t, std::vector<bool>> touched;
    for (const auto& c : pc) {
        if (c.key.starts_with('.'))
            continue;
        auto it = nodes.find(c.node);
        expect(it != nodes.end(), "property of a missing node");
        NodeData& n = it->second;
        // Only an Eq node has its old values saved here. A Chg node had them saved at its first
        // change, and saving again would copy a half-edited annotation list. An added node has no
        // earlier values, and a removed one keeps its annotations for display.
        switch (n.state) {
        case DiffState::Add:
            expect(c.change > 0, "property of a new node changed");
            break;
        case DiffState::Eq:
            keep_old(n);
            // Only properties have changed so far, so the node has not moved; a delta left from an
            // earlier commit must not remain.
            n.edit_more().delta = {0, 0, 0};
            n.state = DiffState::Chg;
            break;
        case DiffState::Del:
            expect(c.change < 0, "property of a removed node set");
            continue;
        case DiffState::Chg:
            break;
        }
        std::vector<std::string>& annots = n.edit_more().annots;
        if (c.change > 0) {
            annots.push_back(annot_text(c.key, c.value));
            if (is_root_annot(c.key, c.value))
                n.root = true;
            // An addition is recorded as well, with a false mark, so that the list is sorted at
            // the end.
            auto& dropped = touched[n.id];
            dropped.resize(annots.size(), false);
            continue;
        }
        // Entries already marked as dropped are still in the list and must not match again. If
        // "a=1" is removed and "a=2" added, a further change to "a" has to find the second entry.
        auto tt = touched.find(n.id);
        std::size_t i = 0;
        for (; i < annots.size(); i++)
            if (annot_of(annots[i], c.key) &&
                (tt == touched.end() || i >= tt->second.size() || !tt->second[i]))
                break;
        expect(i < annots.size(), "changed property missing");
        if (c.change == 0) {
            annots[i] = annot_text(c.key, c.value);
            continue;
        }
        auto& dropped = touched[n.id];
        dropped.resize(annots.size(), false);
        // The entry is only marked: erasing it now would shift the later ones away from their
        // marks.
        dropped[i] = true;
        if (c.key == "root")
            n.root = false;
    }
    for (auto& [id, dropped] : touched) {
        std::vector<std::string>& annots = nodes.at(id).edit_more().annots;
        std::size_t w = 0;
        // Kept entries move down over dropped ones: "a", "b", "c" with "b" dropped becomes "a",
        // "c". The test of w against r avoids moving a string onto itself, which could lose its
        // text.
        for (std::size_t r = 0; r < annots.size(); r++)
            if (r >= dropped.size() || !dropped[r]) {
                if (w != r)
                    annots[w] = std::move(annots[r]);
                w++;
            }
        annots.resize(w);
        std::sort(annots.begin(), annots.end());
    }
}

// Gives the centre of the box, its longest side and a ten-thousandth of that side. Sides of 200
// and 50 from the origin with an empty third axis give centre (100, 25, 0), 200 and 0.02. The side
// is never below 1, so a single point or an empty history still gives a usable size.
std::pair<std::array<double, 3>, std::array<double, 2>>
playback_view_box(const std::array<double, 6>& bbox)
{
    std::array<double, 3> center{};
    double extent = 1;
    for (int k = 0; k < 3; k++) {
        // Written as a negation so that a NaN bound is skipped like an empty axis; the centre
        // stays 0 there.
        if (!(bbox[k] <= bbox[k + 3]))
            continue;
        center[k] = (bbox[k] + bbox[k + 3]) / 2;
        extent = std::max(extent, bbox[k + 3] - bbox[k]);
    }
    return {center, {extent, extent / 10000}};
}

// Turns typed text, or without text the wish for a next commit, into a number that seek_to
// accepts. Nothing is moved here; failures come back as error codes.
std::variant<std::uint32_t, std::errc> jump_target(std::optional<std::string_view> text,
                                                   const playback_helper& pb, std::string_view user)
{
    const std::size_t commits = pb._infos.size();
    if (text) {
        std::string s(*text);
        errno = 0;
        char* end = nullptr;
        unsigned long long v = std::strtoull(s.c_str(), &end, 10);
        if (errno != 0)
            return std::errc(errno);
        // Anything left after the digits is refused, so "12x" does not pass as 12.
        if (*end != '\0')
            return std::errc::invalid_argument;
        // strtoul takes "-1" as its wrapped value and a wider one would be cut to 32 bits:
        // neither may turn into a valid commit number.
        if (s.find('-') != std::string::npos || v > std::numeric_limits<std::uint32_t>::max())
            return std::errc::result_out_of_range;
        // The number of commits itself is allowed, as number n shows commit n-1; 0 is the empty
        // state.
        if (v > commits)
            return std::errc::result_out_of_range;
        return static_cast<std::uint32_t>(v);
    }
    std::size_t p = pb._nodes_ver;
    if (user == ".all") {
        if (p + 1 > commits)
            return std::errc::result_out_of_range;
        return static_cast<std::uint32_t>(p + 1);
    }
    // The search starts after the number shown now. With 2 shown and authors a, b, a, b, asking
    // for b passes over 3 and returns 4.
    for (std::size_t i = p + 1; i <= commits; i++)
        if (pb._infos[i - 1].info.who == user)
            return static_cast<std::uint32_t>(i);
    return std::errc::result_out_of_range;
}

} // namespace vorn::show
