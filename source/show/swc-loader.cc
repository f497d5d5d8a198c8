/*
 * Fills the node map from SWC files and works out how the shown files differ from the compared
 * ones. load_swc runs read_swc over the shown files, then read_swc0 over the compared ones, all on
 * one map and one bounding box. Nodes and links start as Add; a match in a compared file turns
 * them Eq, and what only a compared file holds becomes Del. A last pass turns Eq nodes whose data
 * differ into Chg, after which the loop pass and the view box complete the result. Nothing is
 * rolled back on failure: the map keeps what was read so far.
 */
#include "show/swc-loader.hh"

#include "show/swc-records.hh"
#include "vorn/swc-helper.hh"

#include <algorithm>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <cmath>
#include <fstream>
#include <stdexcept>

namespace vorn::show {

// The box starts inverted (min at +infinity, max at -infinity), so the first point sets both
// corners. A NaN coordinate compares false and leaves its axis as it was.
void BoundingBox::grow(const std::array<double, 3>& p) noexcept
{
    for (int i = 0; i < 3; i++) {
        min[i] = std::min(min[i], p[i]);
        max[i] = std::max(max[i], p[i]);
    }
}

namespace {

node_attr to_attr(const std::array<double, 3>& p, std::uint32_t misc)
{
    node_attr a;
    for (int i = 0; i < 3; i++)
        a.ipos[i] = node_attr::double_to_ipos(p[i]);
    a.misc = misc_attr(misc);
    return a;
}

// Negative ids wrap to large unsigned values here just as they do on insertion, so both sides
// agree on the key.
std::uint32_t position_at_map(const NodeMap& nodes, std::int64_t id)
{
    std::size_t p = nodes.position(static_cast<std::uint64_t>(id));
    if (p == NodeMap::npos)
        throw std::out_of_range("unordered_map::at");
    return static_cast<std::uint32_t>(p);
}

NodeData& node_at_map(NodeMap& nodes, std::int64_t id)
{
    return nodes.entry(position_at_map(nodes, id)).second;
}

// A new node's shown version from its line.
void set_shown(NodeData& n, const swc_record& r, DiffState state)
{
    const swc_node& s = r.node;
    n.id = static_cast<std::uint64_t>(s.id);
    n.state = state;
    n.type = s.type;
    n.radius = s.radius;
    n.pos = s.pos;
    n.attr = to_attr(s.pos, r.misc);
}

[[noreturn]] void fail_read()
{
    throw std::runtime_error("Failed to read swc file.");
}

} // namespace

template <class Handler>
void SwcLoader::read_file(const std::filesystem::path& path, Handler&& handler)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail_read();
    auto run = [&](std::istream& in) {
        // Reads the stream on a thread of its own. Its destructor joins that thread, so the stream
        // is no longer in use when it goes out of scope, even if the handler throws.
        swc_records records(in);
        if (!records.for_each(handler))
            fail_read();
    };
    // The comparison is case-sensitive: "a.swc.gz" is unpacked, "a.swc.GZ" is read as plain text.
    if (path.extension() == ".gz") {
        namespace io = boost::iostreams;
        io::filtering_istream in;
        in.push(io::gzip_decompressor(15, 4096));
        in.push(file);
        try {
            run(in);
        } catch (const io::gzip_error&) {
            fail_read();
        }
    } else {
        run(file);
    }
}

void SwcLoader::link(std::uint32_t a, std::uint32_t b)
{
    // Changes the map first, then records the same link by position for the loop pass.
    insert_link(_nodes, _nodes.entry(a).second, _nodes.entry(b).second, _shown);
    if (_gather)
        _gather->add_link(a, b);
}

void SwcLoader::read_swc(const std::filesystem::path& path)
{
    read_file(path, [&](const swc_record& r) {
        switch (r.tag) {
        case swc_input::tag_node: {
            const swc_node& s = r.node;
            auto id = static_cast<std::uint64_t>(s.id);
            auto [it, fresh] = _nodes.try_emplace(id);
            // All shown files share the map, so an id repeated in a second file fails as well.
            if (!fresh)
                throw std::runtime_error("dup node");
            NodeData& n = it->second;
            if (_gather)
                _gather->add_node(static_cast<std::uint32_t>(it.position()));
            set_shown(n, r, _shown);
            _box.grow(s.pos);
            // The parent is looked up at once, so its line must come before the child's; a later
            // parent fails with std::out_of_range. A parent of -1 means none.
            if (s.par_id != -1)
                link(static_cast<std::uint32_t>(it.position()), position_at_map(_nodes, s.par_id));
            break;
        }
        case swc_input::tag_misc:
            node_at_map(_nodes, r.node.id).attr.misc = misc_attr(r.misc);
            break;
        case swc_input::tag_annot: {
            // Looked up before the key is tested, so even a skipped annotation must name a known
            // node.
            const std::uint32_t pos = position_at_map(_nodes, r.node.id);
            NodeData& n = _nodes.entry(pos).second;
            if (r.key().starts_with('.'))
                break;
            n.edit_more().annots.emplace_back(r.text.c_str());
            // The root flag keeps a node with several root annotations from being gathered twice.
            if (is_root_annot(r.key(), r.value()) && !n.root) {
                n.root = true;
                if (_gather)
                    _gather->roots.push_back(pos);
            }
            break;
        }
        case swc_input::tag_loop:
            link(position_at_map(_nodes, r.node.id), position_at_map(_nodes, r.node.par_id));
            break;
        default:
            break;
        }
    });
}

namespace {

// A link of a compared file: new entries are Del, an existing pair of added entries becomes Eq.
void link0(NodeData& a, NodeData& b)
{
    check_not_self(a, b);
    // Links are stored at both ends and keyed by node id, so both nodes need their ids set before
    // this runs. The direction does not matter: 5 under parent 3 in one file matches 3 under
    // parent 5 in the other.
    LinkData* ab = a.links.find(b.id);
    LinkData* ba = b.links.find(a.id);
    if (!ab && !ba) {
        a.links.add(b.id, DiffState::Del);
        b.links.add(a.id, DiffState::Del);
        return;
    }
    // Only a pair still marked Add may match. A second compared line for the same link finds Eq or
    // Del and fails.
    if (!ab || !ba || ab->state != DiffState::Add || ba->state != DiffState::Add)
        throw std::runtime_error("dup link");
    ab->state = DiffState::Eq;
    ba->state = DiffState::Eq;
}

} // namespace

void SwcLoader::read_swc0(const std::filesystem::path& path)
{
    read_file(path, [&](const swc_record& r) {
        switch (r.tag) {
        case swc_input::tag_node: {
            const swc_node& s = r.node;
            auto id = static_cast<std::uint64_t>(s.id);
            auto [it, fresh] = _nodes.try_emplace(id);
            NodeData& n = it->second;
            if (fresh) {
                set_shown(n, r, DiffState::Del);
            } else {
                // Add means that only a shown file has had this id so far. Once matched it is Eq,
                // so a third appearance fails, as does a repeat of a Del node.
                if (n.state != DiffState::Add)
                    throw std::runtime_error("dup node");
                n.state = DiffState::Eq;
                NodeMore& m = n.edit_more();
                m.type0 = s.type;
                m.radius0 = s.radius;
                m.attr0 = to_attr(s.pos, r.misc);
                // Compared minus shown position: x of 10 in the shown file and 12 in the compared
                // one gives a delta of 2.
                for (int i = 0; i < 3; i++)
                    m.delta[i] = s.pos[i] - n.pos[i];
            }
            // Compared positions count too, so the initial view also covers deleted and moved
            // nodes.
            _box.grow(s.pos);
            if (s.par_id != -1)
                link0(n, node_at_map(_nodes, s.par_id));
            break;
        }
        case swc_input::tag_misc: {
            NodeData& n = node_at_map(_nodes, r.node.id);
            // A node only the compared files hold keeps that data in the shown-version fields.
            (n.state == DiffState::Del ? n.attr : n.edit_more().attr0).misc = misc_attr(r.misc);
            break;
        }
        case swc_input::tag_annot: {
            NodeData& n = node_at_map(_nodes, r.node.id);
            if (!r.key().starts_with('.'))
                n.edit_more().annots0.emplace_back(r.text.c_str());
            break;
        }
        case swc_input::tag_loop:
            link0(node_at_map(_nodes, r.node.id), node_at_map(_nodes, r.node.par_id));
            break;
        default:
            break;
        }
    });
}

namespace {

// Expects a node found in both versions, since only then are the compared fields filled in. A NaN
// radius or delta counts as a change. The deltas catch shifts too small to alter ipos.
bool node_changed(NodeData& n)
{
    NodeMore& m = n.edit_more();
    bool chg = !(n.radius == m.radius0) || n.type != m.type0 || n.attr.misc != m.attr0.misc ||
               n.attr.ipos != m.attr0.ipos;
    for (double d : m.delta)
        chg = chg || !(d == 0);
    // Sorted in place so that order does not count: "b", "a" equals "a", "b". This reorders the
    // node's stored annotations for good.
    std::sort(m.annots.begin(), m.annots.end());
    std::sort(m.annots0.begin(), m.annots0.end());
    return chg || m.annots != m.annots0;
}

} // namespace

void set_view_box(const BoundingBox& box, LoadResult& r) noexcept
{
    double ext = 1;
    for (int i = 0; i < 3; i++) {
        if (box.min[i] > box.max[i]) { // no node at all
            r.center = {0, 0, 0};
            r.extent = {1, 1e-4};
            return;
        }
        // With x from -2 to 4, y from 0 to 10 and z from 0 to 3, the centre is (1, 5, 1.5) and the
        // extent {10, 0.001}. A single point keeps the minimum extent of 1.
        r.center[i] = (box.min[i] + box.max[i]) / 2;
        ext = std::max(ext, box.max[i] - box.min[i]);
    }
    r.extent = {ext, ext / 10000};
}

LoadResult load_swc(NodeMap& nodes, const std::vector<std::filesystem::path>& swc_files,
                    const std::vector<std::filesystem::path>& diff_files)
{
    BoundingBox box;
    // The links that the shown files make are the ones the loop pass follows (the compared
    // files only add deleted links or mark existing ones equal), unless the map held some
    // before.
    LoopLinks gathered;
    const bool gather = nodes.empty();
    // Without compared files everything is equal from the start.
    SwcLoader loader(nodes, box, diff_files.empty() ? DiffState::Eq : DiffState::Add,
                     gather ? &gathered : nullptr);
    auto each = [&](const std::vector<std::filesystem::path>& files, auto read) {
        for (auto& f : files) {
            try {
                (loader.*read)(f);
            } catch (const std::exception& e) {
                // The path goes into the message as UTF-8 whatever the locale; the bytes are
                // copied because u8string has its own character type.
                auto u8 = f.u8string();
                throw file_error(std::string(u8.begin(), u8.end()), e.what());
            }
        }
    };
    // The shown files must come first: read_swc rejects ids already in the map, while read_swc0
    // needs them there to match against.
    each(swc_files, &SwcLoader::read_swc);
    each(diff_files, &SwcLoader::read_swc0);
    // Waits for all compared files, because misc and annotation lines after a node's own line
    // still alter what is compared. Nodes left as Add or Del have no counterpart and keep their
    // state.
    if (!diff_files.empty()) {
        for (auto& [id, n] : nodes)
            if (n.state == DiffState::Eq && node_changed(n))
                n.state = DiffState::Chg;
    }
    LoadResult r;
    r.loops = gather ? handle_loops(nodes, gathered) : handle_loops(nodes);
    set_view_box(box, r);
    return r;
}

} // namespace vorn::show
