// The near-miss pass. Every point of the model becomes one record, numbered in the order of the
// swept edges and their points, which is the order in which a batch lists its records. Before the
// sweep, a fine grid finds once, for every record, the records of other edges whose segment
// passes within 3 units of its point; a batch then only has to find its inner points not yet
// visited (from a grid of 32-unit cells that drops visited records as it meets them) and ask
// whether one of their close segments starts inside its box. Segments too long for the fine grid
// are checked against each batch's inner points directly.
#include "trace/near-miss.hh"

#include "vorn/print.hh"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vorn::trace {

namespace {

using edge_id = edge_model::edge_id;
using point = std::array<double, 3>;
using raw_point = std::array<std::int32_t, 3>;

constexpr std::int64_t batch_reach = 65536; // 64 units in fixed point
constexpr std::int64_t inner_reach = 61440; // 60 units
constexpr std::int64_t sweep_cell = 65536;
constexpr std::int64_t live_cell = 32768; // cells of the records not yet visited
constexpr double near_miss = 3.0;
// Segments up to this length go through the fine grid, whose cells are 3 units wider.
constexpr double longest_fine = 13.0;

std::int64_t floor_div(std::int64_t v, std::int64_t d)
{
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Three cell coordinates in 21 bits each; never all ones.
std::uint64_t cell_key(std::int64_t x, std::int64_t y, std::int64_t z)
{
    constexpr std::int64_t bias = std::int64_t{1} << 20;
    constexpr std::uint64_t mask = (std::uint64_t{1} << 21) - 1;
    return (static_cast<std::uint64_t>(x + bias) & mask) << 42 |
           (static_cast<std::uint64_t>(y + bias) & mask) << 21 |
           (static_cast<std::uint64_t>(z + bias) & mask);
}

// Open addressing from 64-bit keys (all ones excluded) to dense numbers, handed out in the
// order of first insertion; the table doubles at half load.
class key_index {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    key_index() { resize(64); }

    std::uint32_t insert(std::uint64_t key)
    {
        if (2 * (_size + 1) > _keys.size())
            resize(2 * _keys.size());
        for (std::size_t h = slot(key);; h = (h + 1) & _mask) {
            if (_keys[h] == key)
                return _values[h];
            if (_keys[h] == empty) {
                _keys[h] = key;
                _values[h] = _size;
                return _size++;
            }
        }
    }

    std::uint32_t find(std::uint64_t key) const
    {
        for (std::size_t h = slot(key);; h = (h + 1) & _mask) {
            if (_keys[h] == key)
                return _values[h];
            if (_keys[h] == empty)
                return none;
        }
    }

    std::uint32_t size() const { return _size; }

private:
    static constexpr std::uint64_t empty = ~std::uint64_t{0};

    std::size_t slot(std::uint64_t key) const
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> _shift);
    }

    void resize(std::size_t capacity)
    {
        std::vector<std::uint64_t> keys(capacity, empty);
        std::vector<std::uint32_t> values(capacity);
        _mask = capacity - 1;
        _shift = 64 - std::countr_zero(capacity);
        for (std::size_t i = 0; i < _keys.size(); ++i)
            if (_keys[i] != empty) {
                std::size_t h = slot(_keys[i]);
                while (keys[h] != empty)
                    h = (h + 1) & _mask;
                keys[h] = _keys[i];
                values[h] = _values[i];
            }
        _keys.swap(keys);
        _values.swap(values);
    }

    std::vector<std::uint64_t> _keys;
    std::vector<std::uint32_t> _values;
    std::size_t _mask = 0;
    int _shift = 0;
    std::uint32_t _size = 0;
};

// Items 0..n-1 filed under their cell keys: the items of cell c are items[start[c] ..
// start[c + 1]), in increasing order.
struct cell_grid {
    key_index cells;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> items;
    std::vector<std::uint64_t> keys; // per cell

    explicit cell_grid(const std::vector<std::uint64_t>& item_keys)
    {
        std::vector<std::uint32_t> cell_of(item_keys.size());
        for (std::size_t i = 0; i < item_keys.size(); ++i) {
            cell_of[i] = cells.insert(item_keys[i]);
            if (cell_of[i] == keys.size())
                keys.push_back(item_keys[i]);
        }
        start.assign(cells.size() + 1, 0);
        for (std::uint32_t c : cell_of)
            ++start[c + 1];
        for (std::size_t c = 0; c < cells.size(); ++c)
            start[c + 1] += start[c];
        items.resize(item_keys.size());
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < item_keys.size(); ++i)
            items[fill[cell_of[i]]++] = static_cast<std::uint32_t>(i);
    }
};

double norm(double x, double y, double z)
{
    return std::sqrt(x * x + y * y + z * z);
}

// The distance from p to the segment a-b of the given length, capped at 5 where the segment is
// clearly far away.
double distance_to(const point& p, const point& a, const point& b, double length)
{
    const double d = norm(p[0] - a[0], p[1] - a[1], p[2] - a[2]);
    if (d - length >= 5.0)
        return 5.0;
    if (length < 0.01)
        return d;
    double t = 0;
    for (int i = 0; i < 3; ++i)
        t += (b[i] - a[i]) * (p[i] - a[i]);
    t /= length;
    if (t < 0)
        return d;
    if (t <= length)
        return std::sqrt(std::max(0.0, d * d - t * t));
    return norm(p[0] - b[0], p[1] - b[1], p[2] - b[2]);
}

bool within(const raw_point& q, const raw_point& p, std::int64_t reach)
{
    for (int i = 0; i < 3; ++i)
        if (std::abs(std::int64_t{q[i]} - p[i]) > reach)
            return false;
    return true;
}

std::vector<std::pair<edge_id, const edge_model::edge_info*>> ordered_edges(const edge_model& m)
{
    std::vector<std::pair<edge_id, const edge_model::edge_info*>> edges;
    edges.reserve(m._edges.size());
    for (const auto& [id, e] : m._edges)
        edges.emplace_back(id, &e);
    auto sweep_key = [](const edge_model::edge_info* e) {
        const auto& q = e->points.front().ipos;
        return std::array<std::int64_t, 3>{floor_div(q[2], sweep_cell) / 2,
                                           floor_div(q[1], sweep_cell) / 2,
                                           floor_div(q[0], sweep_cell)};
    };
    std::sort(edges.begin(), edges.end(), [&](const auto& a, const auto& b) {
        const auto ka = sweep_key(a.second), kb = sweep_key(b.second);
        return ka != kb ? ka > kb : a.first > b.first;
    });
    return edges;
}

// Every point of the model with its segment to the next point of its edge.
struct records {
    std::vector<std::uint32_t> first; // per edge ordinal, its first record; one more at the end
    std::vector<std::uint32_t> edge;  // edge ordinal
    std::vector<node_id> node;
    std::vector<std::uint32_t> slot; // the node's place in the visited flags
    std::vector<raw_point> raw;
    std::vector<point> a;
    std::vector<double> length;
    std::uint32_t slots = 0;

    std::uint32_t size() const { return static_cast<std::uint32_t>(node.size()); }
    // The record holding the segment's end point (itself for an edge's last point).
    std::uint32_t end(std::uint32_t g) const { return g + 1 < first[edge[g] + 1] ? g + 1 : g; }
    double distance(std::uint32_t p, std::uint32_t s) const
    {
        return distance_to(a[p], a[s], a[end(s)], length[s]);
    }
};

// A fixed-point coordinate in model units, as node_attr decodes it.
double coordinate(std::int32_t code)
{
    if (code == node_attr::pos_inf || code == node_attr::neg_inf || code == node_attr::not_a_number)
        return node_attr::ipos_to_double(code);
    return code / 1024.0;
}

records make_records(const std::vector<std::pair<edge_id, const edge_model::edge_info*>>& edges)
{
    records r;
    std::size_t n = 0;
    for (const auto& [id, e] : edges)
        n += e->points.size();
    r.first.reserve(edges.size() + 1);
    r.edge.reserve(n);
    r.node.reserve(n);
    r.raw.reserve(n);
    r.a.reserve(n);
    for (std::uint32_t o = 0; o < edges.size(); ++o) {
        const auto& e = *edges[o].second;
        r.first.push_back(r.size());
        for (std::size_t k = 0; k < e.points.size(); ++k) {
            r.edge.push_back(o);
            r.node.push_back(e.nodes[k]);
            r.raw.push_back(e.points[k].ipos);
            r.a.push_back({coordinate(e.points[k].ipos[0]), coordinate(e.points[k].ipos[1]),
                           coordinate(e.points[k].ipos[2])});
        }
    }
    r.first.push_back(r.size());
    r.length.resize(n);
    for (std::uint32_t g = 0; g < n; ++g) {
        const point& a = r.a[g];
        const point& b = r.a[r.end(g)];
        r.length[g] = norm(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    }
    // A node lies on one edge: only an edge's end points, its vertices, are shared with other
    // edges (or with itself, for a loop); they get one visited flag each after the records'.
    key_index vertices;
    r.slot.resize(n);
    for (std::uint32_t g = 0; g < n; ++g) {
        const bool end = g == r.first[r.edge[g]] || g + 1 == r.first[r.edge[g] + 1];
        r.slot[g] = end ? n + vertices.insert(r.node[g]) : g;
    }
    r.slots = n + vertices.size();
    return r;
}

// For every record, the records of other edges no longer than `fine` whose segment passes
// within 3 units of its point: hit_list[hit_start[g] .. hit_start[g + 1]).
struct close_segments {
    std::vector<std::uint32_t> hit_start;
    std::vector<std::uint32_t> hit_list;
};

close_segments find_close_segments(const records& r, double fine)
{
    // A short segment within 3 units of p starts within 3 + its length of p: with cells at
    // least that wide, both lie in neighbouring cells. Cells are cut from the fixed-point
    // coordinates; a record's cell key packs its cell's coordinates, offset so that the lowest
    // is 1, and doubles the cells' width while the key would not fit.
    const double reach = near_miss + fine + 0.001;
    std::int64_t width = static_cast<std::int64_t>(std::ceil(reach * 1024));
    std::int64_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c)
        for (std::uint32_t g = 0; g < r.size(); ++g) {
            lo[c] = g ? std::min<std::int64_t>(lo[c], r.raw[g][c]) : r.raw[g][c];
            hi[c] = g ? std::max<std::int64_t>(hi[c], r.raw[g][c]) : r.raw[g][c];
        }
    int bits[3];
    for (;; width *= 2) {
        for (int c = 0; c < 3; ++c)
            bits[c] = static_cast<int>(
                std::bit_width(static_cast<std::uint64_t>(floor_div(hi[c] - lo[c], width) + 2)));
        if (bits[0] + bits[1] + bits[2] <= 62)
            break;
    }
    const std::uint64_t step_y = std::uint64_t{1} << bits[2];
    const std::uint64_t step_x = step_y << bits[1];
    std::vector<std::uint64_t> keys(r.size());
    for (std::uint32_t g = 0; g < r.size(); ++g)
        keys[g] = static_cast<std::uint64_t>(floor_div(r.raw[g][0] - lo[0], width) + 1) * step_x +
                  static_cast<std::uint64_t>(floor_div(r.raw[g][1] - lo[1], width) + 1) * step_y +
                  static_cast<std::uint64_t>(floor_div(r.raw[g][2] - lo[2], width) + 1);

    // The points, beside their record and edge, sorted by key (least significant digits first,
    // so that the points of one cell stay in record order and the pairs are tested from
    // consecutive memory); then the cells as runs of one key.
    struct cell_point {
        point a;
        std::uint32_t g;
        std::uint32_t edge;
    };
    std::vector<cell_point> points(r.size()), spare(r.size());
    std::vector<std::uint64_t> spare_keys(r.size());
    for (std::uint32_t g = 0; g < r.size(); ++g)
        points[g] = {r.a[g], g, r.edge[g]};
    const int key_bits = bits[0] + bits[1] + bits[2];
    for (int shift = 0; shift < key_bits; shift += 11) {
        std::vector<std::uint32_t> count(2049, 0);
        for (std::uint64_t k : keys)
            ++count[(k >> shift & 2047) + 1];
        for (std::size_t d = 0; d < 2048; ++d)
            count[d + 1] += count[d];
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::uint32_t to = count[keys[k] >> shift & 2047]++;
            spare[to] = points[k];
            spare_keys[to] = keys[k];
        }
        points.swap(spare);
        keys.swap(spare_keys);
    }
    spare.clear();
    spare_keys.clear();
    std::vector<std::uint64_t> cell_keys;
    std::vector<std::uint32_t> cell_start;
    for (std::uint32_t k = 0; k < keys.size(); ++k)
        if (k == 0 || keys[k] != cell_keys.back()) {
            cell_keys.push_back(keys[k]);
            cell_start.push_back(k);
        }
    cell_start.push_back(static_cast<std::uint32_t>(keys.size()));
    keys.clear();

    std::vector<std::pair<std::uint32_t, std::uint32_t>> found; // (point, segment)
    const double reach2 = reach * reach;
    auto test = [&](const cell_point& x, const cell_point& y) {
        const double d0 = x.a[0] - y.a[0], d1 = x.a[1] - y.a[1], d2 = x.a[2] - y.a[2];
        if (!(d0 * d0 + d1 * d1 + d2 * d2 < reach2))
            return;
        if (r.length[y.g] <= fine && r.distance(x.g, y.g) < near_miss)
            found.emplace_back(x.g, y.g);
        if (r.length[x.g] <= fine && r.distance(y.g, x.g) < near_miss)
            found.emplace_back(y.g, x.g);
    };
    // A cell's points are in record order, so the points of one edge are a run: the end of
    // the run that starts at i.
    auto run_end = [](const cell_point* i, const cell_point* e) {
        const std::uint32_t edge = i->edge;
        while (i != e && i->edge == edge)
            ++i;
        return i;
    };
    // Every pair of points of two cells, skipping the pairs of one edge run by run.
    auto pair_cells = [&](std::size_t c, std::size_t d) {
        const cell_point* cb = points.data() + cell_start[c];
        const cell_point* ce = points.data() + cell_start[c + 1];
        const cell_point* db = points.data() + cell_start[d];
        const cell_point* de = points.data() + cell_start[d + 1];
        for (const cell_point* i = cb; i != ce;) {
            const cell_point* ie = run_end(i, ce);
            for (const cell_point* j = db; j != de;) {
                const cell_point* je = run_end(j, de);
                if (i->edge != j->edge)
                    for (const cell_point* p = i; p != ie; ++p)
                        for (const cell_point* q = j; q != je; ++q)
                            test(*p, *q);
                j = je;
            }
            i = ie;
        }
    };
    // The neighbours that come after a cell, met once per pair of cells: the next cell along z,
    // and the rows of three cells along z at (x, y + 1) and (x + 1, y - 1 ... y + 1). Their keys
    // grow with the cell's, so one cursor per row walks the sorted cells once.
    const std::uint64_t rows[4] = {step_y, step_x - step_y, step_x, step_x + step_y};
    std::size_t cursor[4] = {0, 0, 0, 0};
    const std::size_t cells = cell_keys.size();
    for (std::size_t c = 0; c < cells; ++c) {
        const cell_point* cb = points.data() + cell_start[c];
        const cell_point* ce = points.data() + cell_start[c + 1];
        for (const cell_point* i = cb; i != ce;) {
            const cell_point* ie = run_end(i, ce);
            for (const cell_point* p = i; p != ie; ++p)
                for (const cell_point* q = ie; q != ce; ++q)
                    test(*p, *q);
            i = ie;
        }
        if (c + 1 < cells && cell_keys[c + 1] == cell_keys[c] + 1)
            pair_cells(c, c + 1);
        for (int w = 0; w < 4; ++w) {
            const std::uint64_t first = cell_keys[c] + rows[w] - 1;
            std::size_t& k = cursor[w];
            while (k < cells && cell_keys[k] < first)
                ++k;
            for (std::size_t d = k; d < cells && cell_keys[d] <= first + 2; ++d)
                pair_cells(c, d);
        }
    }

    close_segments out;
    out.hit_start.assign(r.size() + 1, 0);
    for (const auto& [p, q] : found)
        ++out.hit_start[p + 1];
    for (std::uint32_t g = 0; g < r.size(); ++g)
        out.hit_start[g + 1] += out.hit_start[g];
    out.hit_list.resize(found.size());
    std::vector<std::uint32_t> fill(out.hit_start.begin(), out.hit_start.end() - 1);
    for (const auto& [p, q] : found)
        out.hit_list[fill[p]++] = q;
    return out;
}

// The longest segment that goes through the fine grid: all of them when none is longer than
// longest_fine, else the 99th percentile (at most longest_fine).
double fine_length(const records& r)
{
    double longest = 0;
    for (double l : r.length)
        if (std::isfinite(l))
            longest = std::max(longest, l);
    if (longest <= longest_fine)
        return longest;
    std::vector<double> lengths;
    for (double l : r.length)
        if (std::isfinite(l))
            lengths.push_back(l);
    auto nth = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() * 99 / 100);
    std::nth_element(lengths.begin(), nth, lengths.end());
    return std::min(*nth, longest_fine);
}

} // namespace

std::vector<edge_id> near_miss_order(const edge_model& m)
{
    std::vector<edge_id> ids;
    for (const auto& [id, e] : ordered_edges(m))
        ids.push_back(id);
    return ids;
}

void near_miss_pass(const edge_model& m, std::unordered_set<node_id>& reset)
{
    const auto edges = ordered_edges(m);
    const records r = make_records(edges);
    const double fine = fine_length(r);
    const close_segments close = find_close_segments(r, fine);

    // The segments too long for the fine grid, under their 64-unit cells.
    std::vector<std::uint32_t> longs;
    std::vector<std::uint64_t> long_keys;
    for (std::uint32_t g = 0; g < r.size(); ++g)
        if (!(r.length[g] <= fine)) {
            longs.push_back(g);
            long_keys.push_back(cell_key(floor_div(r.raw[g][0], sweep_cell),
                                         floor_div(r.raw[g][1], sweep_cell),
                                         floor_div(r.raw[g][2], sweep_cell)));
        }
    const cell_grid long_grid(long_keys);

    // Every record under its 32-unit cell; live[c] counts the records at the front of the
    // cell's items that may still be unvisited.
    std::vector<std::uint64_t> keys(r.size());
    for (std::uint32_t g = 0; g < r.size(); ++g)
        keys[g] = cell_key(floor_div(r.raw[g][0], live_cell), floor_div(r.raw[g][1], live_cell),
                           floor_div(r.raw[g][2], live_cell));
    cell_grid live_grid(keys);
    keys.clear();
    std::vector<std::uint32_t> live(live_grid.cells.size());
    for (std::uint32_t c = 0; c < live.size(); ++c)
        live[c] = live_grid.start[c + 1] - live_grid.start[c];
    // The items with the position and visited slot of their record, read in cell order.
    struct live_item {
        raw_point raw;
        std::uint32_t slot;
        std::uint32_t g;
    };
    std::vector<live_item> live_items(live_grid.items.size());
    for (std::size_t k = 0; k < live_items.size(); ++k) {
        const std::uint32_t g = live_grid.items[k];
        live_items[k] = {r.raw[g], r.slot[g], g};
    }

    std::vector<char> visited(r.slots);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack; // (edge ordinal, count)
    stack.reserve(edges.size());
    for (std::uint32_t o = 0; o < edges.size(); ++o)
        stack.emplace_back(o, r.first[o + 1] - r.first[o]);
    std::vector<std::uint32_t> inner;
    std::vector<std::uint32_t> batch_longs;
    while (!stack.empty()) {
        auto& [o, n] = stack.back();
        const std::uint32_t base = r.first[o];
        std::uint32_t i = n;
        while (i > 0 && visited[r.slot[base + i - 1]])
            --i;
        if (i == 0) {
            stack.pop_back();
            continue;
        }
        --i;
        n = i;
        const raw_point P = r.raw[base + i];

        // The batch's inner records not visited yet, in record order.
        inner.clear();
        const std::int64_t lo[3] = {floor_div(P[0] - inner_reach, live_cell),
                                    floor_div(P[1] - inner_reach, live_cell),
                                    floor_div(P[2] - inner_reach, live_cell)};
        const std::int64_t hi[3] = {floor_div(P[0] + inner_reach, live_cell),
                                    floor_div(P[1] + inner_reach, live_cell),
                                    floor_div(P[2] + inner_reach, live_cell)};
        for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
            for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
                for (std::int64_t z = lo[2]; z <= hi[2]; ++z) {
                    const std::uint32_t c = live_grid.cells.find(cell_key(x, y, z));
                    if (c == key_index::none)
                        continue;
                    live_item* items = live_items.data() + live_grid.start[c];
                    std::uint32_t& count = live[c];
                    for (std::uint32_t k = 0; k < count;) {
                        if (visited[items[k].slot]) {
                            std::swap(items[k], items[--count]);
                            continue;
                        }
                        if (within(items[k].raw, P, inner_reach))
                            inner.push_back(items[k].g);
                        ++k;
                    }
                }
        std::sort(inner.begin(), inner.end());

        if (print_enabled()) {
            std::size_t size = 0;
            for (std::int64_t x = floor_div(P[0] - batch_reach, live_cell);
                 x <= floor_div(P[0] + batch_reach, live_cell); ++x)
                for (std::int64_t y = floor_div(P[1] - batch_reach, live_cell);
                     y <= floor_div(P[1] + batch_reach, live_cell); ++y)
                    for (std::int64_t z = floor_div(P[2] - batch_reach, live_cell);
                         z <= floor_div(P[2] + batch_reach, live_cell); ++z) {
                        const std::uint32_t c = live_grid.cells.find(cell_key(x, y, z));
                        if (c == key_index::none)
                            continue;
                        for (std::uint32_t k = live_grid.start[c]; k < live_grid.start[c + 1]; ++k)
                            size += within(live_items[k].raw, P, batch_reach);
                    }
            print("batch size: ", size, " ", stack.size());
        }

        batch_longs.clear();
        if (!longs.empty()) {
            const std::int64_t c[3] = {floor_div(P[0], sweep_cell), floor_div(P[1], sweep_cell),
                                       floor_div(P[2], sweep_cell)};
            for (std::int64_t x = c[0] - 1; x <= c[0] + 1; ++x)
                for (std::int64_t y = c[1] - 1; y <= c[1] + 1; ++y)
                    for (std::int64_t z = c[2] - 1; z <= c[2] + 1; ++z) {
                        const std::uint32_t d = long_grid.cells.find(cell_key(x, y, z));
                        if (d == key_index::none)
                            continue;
                        for (std::uint32_t k = long_grid.start[d]; k < long_grid.start[d + 1]; ++k)
                            if (within(r.raw[longs[long_grid.items[k]]], P, batch_reach))
                                batch_longs.push_back(longs[long_grid.items[k]]);
                    }
        }

        for (std::uint32_t g : inner) {
            if (visited[r.slot[g]])
                continue; // a vertex already judged through an earlier edge of this batch
            visited[r.slot[g]] = 1;
            bool hit = false;
            for (std::uint32_t k = close.hit_start[g]; k < close.hit_start[g + 1] && !hit; ++k)
                hit = within(r.raw[close.hit_list[k]], P, batch_reach);
            for (std::size_t k = 0; k < batch_longs.size() && !hit; ++k)
                hit = r.edge[batch_longs[k]] != r.edge[g] &&
                      r.distance(g, batch_longs[k]) < near_miss;
            if (hit)
                reset.insert(r.node[g]);
        }
    }
}

} // namespace vorn::trace
