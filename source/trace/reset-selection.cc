// The reset selection: difference files, the state pass, the near-miss pass and the final
// assembly of the reset_proofread_ delta.
#include "trace/reset-selection.hh"

#include "trace/near-miss.hh"
#include "vorn/key-index.hh"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

namespace vorn::trace {

namespace {

using edge_id = edge_model::edge_id;
using removal_set = std::unordered_set<prop_id, prop_id_hash>;
using vertex_list = std::vector<std::pair<edge_model::vertex_id, const edge_model::vert_info*>>;

// The model's edges and vertices, each map walked once (see model_edges).
struct model_lists {
    edge_list edges;
    vertex_list vertices;

    explicit model_lists(const edge_model& m) : edges(model_edges(m))
    {
        vertices.reserve(m._vertices.size());
        for (const auto& [v, info] : m._vertices)
            vertices.emplace_back(v, &info);
    }
};

// Parses an unsigned 32-bit decimal number at s[pos...]; false when there is no digit or it
// overflows.
bool parse_id(const std::string& s, std::size_t& pos, node_id& out)
{
    const char* b = s.data() + pos;
    const char* e = s.data() + s.size();
    if (b == e || *b < '0' || *b > '9')
        return false;
    auto [p, ec] = std::from_chars(b, e, out);
    if (ec != std::errc())
        return false;
    pos = static_cast<std::size_t>(p - s.data());
    return true;
}

void parse_diff_line(const std::string& line, key_index& reset)
{
    const char sign = line[0];
    std::size_t pos = 1;
    node_id a = 0, b = 0;
    if (!parse_id(line, pos, a))
        throw std::runtime_error("cannot parse line");
    if (pos == line.size()) {
        if (sign != '+' && sign != '-' && sign != '!')
            throw std::runtime_error("wrong diff format");
        reset.insert(a);
        return;
    }
    if (line[pos] != '/')
        throw std::runtime_error("cannot parse line 2");
    ++pos;
    if (!parse_id(line, pos, b))
        throw std::runtime_error("cannot parse line 3");
    if (pos != line.size())
        throw std::runtime_error("cannot parse line 4");
    if (sign != '+' && sign != '-')
        throw std::runtime_error("wrong diff format");
    reset.insert(a);
    reset.insert(b);
}

void read_diff_file(const std::string& file, key_index& reset)
{
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        throw std::runtime_error("failed to read file");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            parse_diff_line(line, reset);
    }
    if (in.bad() || !in.eof())
        throw std::runtime_error("failed to read file");
}

const std::string* prop_value(const edge_model& m, node_id n, const char* key)
{
    auto it = m._props.find(prop_id{n, key});
    return it == m._props.end() ? nullptr : &it->second;
}

bool is_tip_end(const edge_model& m, node_id v, const edge_model::vert_info& info)
{
    if (info.edges.size() > 2)
        return false;
    const std::string* s = prop_value(m, v, "state");
    return s && *s == "end";
}

void state_pass(const edge_model& m, key_index& reset, removal_set& removal)
{
    for (const auto& [id, value] : m._props) {
        if (id.key != "state")
            continue;
        auto np = m._nodes.find(id.node);
        if (np != m._nodes.end() && np->second.is_vertex()) {
            auto v = m._vertices.find(id.node);
            if (v != m._vertices.end() && v->second.edges.size() <= 2)
                continue;
        }
        reset.insert(id.node);
        if (value == "end")
            removal.insert(id);
    }
}

// The chosen nodes that carry the proofread mark where they first appear in the model's order
// (the points of its edges, then the vertices without edges), each once, found by a walk over
// every point of the model.
void proofread_by_walk(const model_lists& lists, const key_index& reset, std::vector<node_id>& out)
{
    std::vector<char> met(reset.size());
    std::size_t left = reset.size();
    auto take = [&](node_id id, const node_attr& a) {
        const std::uint32_t c = reset.find(id);
        if (c == key_index::none || met[c])
            return;
        met[c] = 1;
        --left;
        if (a.misc.proofread())
            out.push_back(id);
    };
    for (auto e = lists.edges.begin(); left && e != lists.edges.end(); ++e)
        for (std::size_t k = 0; k < e->second->nodes.size(); ++k)
            take(e->second->nodes[k], e->second->points[k]);
    for (auto v = lists.vertices.begin(); left && v != lists.vertices.end(); ++v)
        if (v->second->edges.empty())
            take(v->first, v->second->attr);
}

// The same nodes found through the model's index of node positions: a node inside an edge
// appears once; a vertex first at its end of the earliest of its edges (its left end when it
// closes a loop), or as itself when it has none. For a choice far smaller than the model (the
// usual case outside reset-all) this reads a few entries per chosen node instead of every node,
// whose arrays lie all over the heap. False, with out unfinished, where the index and the edges
// disagree.
bool proofread_by_index(const edge_model& m, const model_lists& lists, const key_index& reset,
                        std::vector<node_id>& out)
{
    key_index ordinal(lists.edges.size()); // an edge id's place in the model's order
    for (const auto& [id, e] : lists.edges)
        ordinal.insert(id);
    // First the place of every chosen node on an edge, from the index; then the edges' arrays
    // at those places.
    struct place {
        node_id id;
        std::uint32_t edge; // ordinal
        std::size_t point;
    };
    std::vector<place> places;
    places.reserve(reset.size());
    bool sound = true;
    reset.for_each([&](std::uint64_t key) {
        const auto id = static_cast<node_id>(key);
        auto np = m._nodes.find(id);
        if (!sound || np == m._nodes.end())
            return;
        const edge_model::position at = np->second;
        std::uint32_t o = key_index::none;
        std::size_t k = 0;
        if (at.is_vertex()) {
            auto v = m._vertices.find(at.vertex());
            if (v == m._vertices.end() || v->first != id) {
                sound = false;
                return;
            }
            if (v->second.edges.empty()) {
                if (v->second.attr.misc.proofread())
                    out.push_back(id);
                return;
            }
            std::uint8_t dir = 0;
            for (const auto& ref : v->second.edges) {
                const std::uint32_t r = ordinal.find(ref.edge);
                if (r == key_index::none) {
                    sound = false;
                    return;
                }
                if (o == key_index::none || r < o || (r == o && ref.dir == 0)) {
                    o = r;
                    dir = ref.dir;
                }
            }
            k = dir == 0 ? 0 : lists.edges[o].second->nodes.size() - 1;
        } else {
            o = ordinal.find(at.edge);
            k = at.point();
        }
        if (o == key_index::none) {
            sound = false;
            return;
        }
        places.push_back({id, o, k});
    });
    if (!sound)
        return false;
    // On a large model the edges' tables and arrays lie in memory, not in the cache, and each
    // place needs both in turn: a place's table is asked for two steps of `ahead` before it is
    // judged, its node and point one step before, so that the misses of many places overlap.
    constexpr std::size_t ahead = 8;
    for (std::size_t j = 0; j < places.size(); ++j) {
        if (j + 2 * ahead < places.size())
            __builtin_prefetch(lists.edges[places[j + 2 * ahead].edge].second);
        if (j + ahead < places.size()) {
            const place& p = places[j + ahead];
            const edge_model::edge_info& e = *lists.edges[p.edge].second;
            if (p.point < e.nodes.size() && p.point < e.points.size()) {
                __builtin_prefetch(&e.nodes[p.point]);
                __builtin_prefetch(&e.points[p.point]);
            }
        }
        const place& p = places[j];
        const edge_model::edge_info& e = *lists.edges[p.edge].second;
        if (p.point >= e.nodes.size() || e.nodes[p.point] != p.id)
            return false;
        if (e.points[p.point].misc.proofread())
            out.push_back(p.id);
    }
    return true;
}

struct assembly {
    bool vertex_pass;
    bool branch_vertices;
    bool short_edge_exception;
};

delta<delta_type::reset_proofread_> assemble(const edge_model& m, const model_lists& lists,
                                             const assembly& how, bool reset_all, key_index& reset,
                                             removal_set& removal)
{
    std::unordered_set<edge_id> short_edges;
    for (const auto& [id, e] : lists.edges) {
        if (e->points.size() > 4)
            continue;
        int ends = 0;
        for (node_id v : {e->left, e->right}) {
            auto it = m._vertices.find(v);
            ends += it != m._vertices.end() && is_tip_end(m, v, it->second);
        }
        if (ends == 1)
            short_edges.insert(id);
    }
    for (const auto& [id, value] : m._props)
        if (!id.key.empty() && id.key[0] == '.')
            removal.insert(id);
    if (how.vertex_pass) {
        for (const auto& [v, info] : lists.vertices) {
            if (info->edges.size() <= 2) {
                if (!is_tip_end(m, v, *info))
                    continue;
                if (how.short_edge_exception && info->edges.size() == 2 &&
                    short_edges.count(info->edges[0].edge))
                    continue;
                removal.insert(prop_id{v, "state"});
            } else if (how.branch_vertices) {
                reset.insert(v);
            }
        }
    }
    if (reset_all) {
        for (const auto& [id, e] : lists.edges)
            for (node_id n : e->nodes)
                reset.insert(n);
        for (const auto& [v, info] : lists.vertices)
            if (info->edges.empty())
                reset.insert(v);
    }

    delta<delta_type::reset_proofread_0_> d;
    std::size_t points = 0;
    for (const auto& [id, e] : lists.edges)
        points += e->nodes.size();
    if (16 * std::size_t{reset.size()} >= points || !proofread_by_index(m, lists, reset, d.nodes)) {
        d.nodes.clear();
        proofread_by_walk(lists, reset, d.nodes);
    }
    for (const auto& id : removal)
        d.props.push_back({id.node, id.key});
    std::sort(d.props.begin(), d.props.end(), [](const prop_entry& a, const prop_entry& b) {
        return a.node != b.node ? a.node < b.node : a.text < b.text;
    });
    return upgrade(d);
}

} // namespace

delta<delta_type::reset_proofread_>
read_diff_batches(edge_model& model, const std::vector<std::string>& files, bool reset_all)
{
    edge_model::reader lock(model);
    const edge_model& m = model;
    key_index reset;
    removal_set removal;
    if (!files.empty()) {
        for (const auto& f : files)
            read_diff_file(f, reset);
        state_pass(m, reset, removal);
        return assemble(m, model_lists(m), {true, false, false}, reset_all, reset, removal);
    }
    const model_lists lists(m);
    if (reset_all)
        return assemble(m, lists, {false, false, false}, true, reset, removal);
    for (const auto& [id, e] : lists.edges)
        if (e->loop)
            for (node_id n : e->nodes)
                reset.insert(n);
    for (const auto& [v, info] : lists.vertices)
        if (info->loop)
            reset.insert(v);
    for (const auto& [id, value] : m._props) {
        if (id.key == "root" && m._vertices.count(id.node))
            reset.insert(id.node);
        if (id.key == "error")
            reset.insert(id.node);
    }
    state_pass(m, reset, removal);
    for (node_id n : near_miss_pass(lists.edges))
        reset.insert(n);
    return assemble(m, lists, {true, true, true}, reset_all, reset, removal);
}

} // namespace vorn::trace
