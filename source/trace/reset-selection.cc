// The reset selection: difference files, the state pass, the near-miss pass and the final
// assembly of the reset_proofread_ delta.
#include "trace/reset-selection.hh"

#include "vorn/print.hh"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace vorn::trace {

namespace {

using edge_id = edge_model::edge_id;
using removal_set = std::unordered_set<prop_id, prop_id_hash>;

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

void parse_diff_line(const std::string& line, std::unordered_set<node_id>& reset)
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

void read_diff_file(const std::string& file, std::unordered_set<node_id>& reset)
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

void state_pass(const edge_model& m, std::unordered_set<node_id>& reset, removal_set& removal)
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

// Near misses: every point is looked at once as an inner point of a batch of the points within
// 64 units of a seed; a point within 3 units of a segment of another edge is chosen.
struct segment {
    edge_id edge;
    std::uint32_t index;
    node_id node;
    double a[3];
    double b[3];
    double length;
    bool outer;
};

double norm(double x, double y, double z)
{
    return std::sqrt(x * x + y * y + z * z);
}

double distance_to(const double p[3], const segment& s)
{
    const double d = norm(p[0] - s.a[0], p[1] - s.a[1], p[2] - s.a[2]);
    if (d - s.length >= 5.0)
        return 5.0;
    if (s.length < 0.01)
        return d;
    double t = 0;
    for (int i = 0; i < 3; ++i)
        t += (s.b[i] - s.a[i]) * (p[i] - s.a[i]);
    t /= s.length;
    if (t < 0)
        return d;
    if (t <= s.length)
        return std::sqrt(std::max(0.0, d * d - t * t));
    return norm(p[0] - s.b[0], p[1] - s.b[1], p[2] - s.b[2]);
}

constexpr std::int64_t batch_reach = 65536; // 64 units in fixed point
constexpr std::int64_t inner_reach = 61440; // 60 units
constexpr std::int64_t cell_size = 65536;

struct cell_key {
    std::int64_t x, y, z;
    friend bool operator==(const cell_key&, const cell_key&) = default;
};
struct cell_hash {
    std::size_t operator()(const cell_key& k) const noexcept
    {
        return static_cast<std::size_t>(k.x * 73856093 ^ k.y * 19349663 ^ k.z * 83492791);
    }
};

constexpr double near_miss = 3.0;

cell_key fine_cell(const double (&p)[3], double size)
{
    return {static_cast<std::int64_t>(std::floor(p[0] / size)),
            static_cast<std::int64_t>(std::floor(p[1] / size)),
            static_cast<std::int64_t>(std::floor(p[2] / size))};
}

std::int64_t floor_div(std::int64_t v, std::int64_t d)
{
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

std::int64_t cell_of(std::int64_t v)
{
    return floor_div(v, cell_size);
}

void near_miss_pass(const edge_model& m, std::unordered_set<node_id>& reset)
{
    // The model's edge order, and every point filed under its 64-unit grid cell.
    std::vector<std::pair<edge_id, const edge_model::edge_info*>> edges;
    edges.reserve(m._edges.size());
    for (const auto& [id, e] : m._edges)
        edges.emplace_back(id, &e);
    // Seeds in spatial order (the edge tables have no order of their own): consecutive batches
    // then lie side by side, and few of their points were visited before.
    // Layers and rows of 128 units swept along x in 64-unit steps.
    auto sweep_key = [](const edge_model::edge_info* e) {
        const auto& q = e->points.front().ipos;
        return std::array<std::int64_t, 3>{cell_of(q[2]) / 2, cell_of(q[1]) / 2, cell_of(q[0])};
    };
    std::sort(edges.begin(), edges.end(), [&](const auto& a, const auto& b) {
        const auto ka = sweep_key(a.second), kb = sweep_key(b.second);
        return ka != kb ? ka > kb : a.first > b.first;
    });
    struct point_ref {
        std::uint32_t ordinal; // index into edges
        std::uint32_t index;
    };
    std::unordered_map<cell_key, std::vector<point_ref>, cell_hash> grid;
    for (std::uint32_t o = 0; o < edges.size(); ++o) {
        const auto& pts = edges[o].second->points;
        for (std::uint32_t k = 0; k < pts.size(); ++k)
            grid[{cell_of(pts[k].ipos[0]), cell_of(pts[k].ipos[1]), cell_of(pts[k].ipos[2])}]
                .push_back({o, k});
    }

    std::size_t points = 0;
    for (const auto& [id, e] : edges)
        points += e->points.size();
    std::unordered_set<node_id> visited;
    visited.reserve(points);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack; // (edge ordinal, count)
    for (std::uint32_t o = 0; o < edges.size(); ++o)
        stack.emplace_back(o, static_cast<std::uint32_t>(edges[o].second->nodes.size()));
    std::vector<point_ref> refs;
    std::vector<segment> batch;
    std::unordered_map<cell_key, std::vector<std::uint32_t>, cell_hash> near;
    while (!stack.empty()) {
        auto& [o, n] = stack.back();
        const auto& e = *edges[o].second;
        std::uint32_t i = n;
        while (i > 0 && visited.count(e.nodes[i - 1]))
            --i;
        if (i == 0) {
            stack.pop_back();
            continue;
        }
        --i;
        n = i;
        const auto P = e.points[i].ipos;

        refs.clear();
        const std::int64_t c[3] = {cell_of(P[0]), cell_of(P[1]), cell_of(P[2])};
        for (std::int64_t x = c[0] - 1; x <= c[0] + 1; ++x)
            for (std::int64_t y = c[1] - 1; y <= c[1] + 1; ++y)
                for (std::int64_t z = c[2] - 1; z <= c[2] + 1; ++z) {
                    auto it = grid.find({x, y, z});
                    if (it == grid.end())
                        continue;
                    for (const point_ref& r : it->second) {
                        const auto& q = edges[r.ordinal].second->points[r.index].ipos;
                        bool in = true;
                        for (int a = 0; a < 3 && in; ++a)
                            in = std::abs(std::int64_t{q[a]} - P[a]) <= batch_reach;
                        if (in)
                            refs.push_back(r);
                    }
                }
        // The records in the model's edge and point order, as a scan of every edge would list
        // them.
        std::sort(refs.begin(), refs.end(), [](const point_ref& a, const point_ref& b) {
            return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.index < b.index;
        });
        batch.clear();
        for (const point_ref& r : refs) {
            const auto& f = *edges[r.ordinal].second;
            const node_attr& pa = f.points[r.index];
            const node_attr& pb = f.points[std::min<std::size_t>(r.index + 1, f.points.size() - 1)];
            segment s{edges[r.ordinal].first,
                      r.index,
                      f.nodes[r.index],
                      {pa.x(), pa.y(), pa.z()},
                      {pb.x(), pb.y(), pb.z()},
                      0,
                      false};
            s.length = norm(s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]);
            for (int a = 0; a < 3; ++a)
                s.outer = s.outer || std::abs(std::int64_t{pa.ipos[a]} - P[a]) > inner_reach;
            batch.push_back(s);
        }
        print("batch size: ", batch.size(), " ", stack.size());
        // Only segments whose start lies within 3 + their length of a point can come within 3
        // units of it (the distance is at least |p - a| - length); a fine grid of the batch's
        // segment starts finds those without looking at every pair.
        double longest = 0;
        for (const segment& sg : batch)
            longest = std::max(longest, sg.length);
        const double reach = near_miss + longest + 0.001;
        // Cells as wide as the reach: the 27 around a point hold every candidate.
        const bool use_cells = reach <= 16.0;
        near.clear();
        if (use_cells)
            for (std::uint32_t k = 0; k < batch.size(); ++k)
                near[fine_cell(batch[k].a, reach)].push_back(k);
        const int span = 1;
        for (const segment& r : batch) {
            if (r.outer || visited.count(r.node))
                continue;
            visited.insert(r.node);
            double best = std::numeric_limits<double>::infinity();
            if (!use_cells) {
                for (const segment& sg : batch)
                    if (sg.edge != r.edge)
                        best = std::min(best, distance_to(r.a, sg));
            } else {
                const cell_key fc = fine_cell(r.a, reach);
                for (std::int64_t x = fc.x - span; x <= fc.x + span; ++x)
                    for (std::int64_t y = fc.y - span; y <= fc.y + span; ++y)
                        for (std::int64_t z = fc.z - span; z <= fc.z + span; ++z) {
                            auto it = near.find({x, y, z});
                            if (it == near.end())
                                continue;
                            for (std::uint32_t k : it->second)
                                if (batch[k].edge != r.edge)
                                    best = std::min(best, distance_to(r.a, batch[k]));
                        }
            }
            if (best < near_miss)
                reset.insert(r.node);
        }
    }
}

struct assembly {
    bool vertex_pass;
    bool branch_vertices;
    bool short_edge_exception;
};

delta<delta_type::reset_proofread_> assemble(const edge_model& m, const assembly& how,
                                             bool reset_all, std::unordered_set<node_id>& reset,
                                             removal_set& removal)
{
    std::unordered_set<edge_id> short_edges;
    for (const auto& [id, e] : m._edges) {
        if (e.points.size() > 4)
            continue;
        int ends = 0;
        for (node_id v : {e.left, e.right}) {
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
        for (const auto& [v, info] : m._vertices) {
            if (info.edges.size() <= 2) {
                if (!is_tip_end(m, v, info))
                    continue;
                if (how.short_edge_exception && info.edges.size() == 2 &&
                    short_edges.count(info.edges[0].edge))
                    continue;
                removal.insert(prop_id{v, "state"});
            } else if (how.branch_vertices) {
                reset.insert(v);
            }
        }
    }
    if (reset_all) {
        for (const auto& [id, e] : m._edges)
            reset.insert(e.nodes.begin(), e.nodes.end());
        for (const auto& [v, info] : m._vertices)
            if (info.edges.empty())
                reset.insert(v);
    }

    delta<delta_type::reset_proofread_0_> d;
    for (const auto& [id, e] : m._edges)
        for (std::size_t k = 0; k < e.nodes.size(); ++k)
            if (reset.erase(e.nodes[k]) && e.points[k].misc.proofread())
                d.nodes.push_back(e.nodes[k]);
    for (const auto& [v, info] : m._vertices)
        if (info.edges.empty() && reset.erase(v) && info.attr.misc.proofread())
            d.nodes.push_back(v);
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
    std::unordered_set<node_id> reset;
    removal_set removal;
    if (!files.empty()) {
        for (const auto& f : files)
            read_diff_file(f, reset);
        state_pass(m, reset, removal);
        return assemble(m, {true, false, false}, reset_all, reset, removal);
    }
    if (reset_all)
        return assemble(m, {false, false, false}, true, reset, removal);
    for (const auto& [id, e] : m._edges)
        if (e.loop)
            reset.insert(e.nodes.begin(), e.nodes.end());
    for (const auto& [v, info] : m._vertices)
        if (info.loop)
            reset.insert(v);
    for (const auto& [id, value] : m._props) {
        if (id.key == "root" && m._vertices.count(id.node))
            reset.insert(id.node);
        if (id.key == "error")
            reset.insert(id.node);
    }
    state_pass(m, reset, removal);
    near_miss_pass(m, reset);
    return assemble(m, {true, true, true}, reset_all, reset, removal);
}

} // namespace vorn::trace
