// The near-miss pass. Every point of the model is one record, numbered in the order of the swept
// edges and their points, which is the order in which a batch lists its records; positions are
// read from the model's edges. The records are cut into chunks, short runs of one edge with their
// boxes. Before the sweep, a grid of chunks finds once, for every record, whether a segment of
// another edge passes within 3 units of its point (pairs of chunks whose boxes are too far apart
// are dismissed whole); a batch then only has to find its inner points not yet visited (from a
// grid of 32-unit cells that drops a chunk once all its records are judged) and ask whether one
// of their close segments starts inside its box. Segments too long for the fine grid are checked
// against each batch's inner points directly.
#include "trace/near-miss.hh"

#include "vorn/key-index.hh"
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
// How many edges ahead the walks over the model's edges ask for their arrays.
constexpr std::size_t prefetch_ahead = 8;
// Segments up to this length go through the grid of chunks; longer ones are met per batch.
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

// Items 0..n-1 filed under their cell keys: the items of cell c are items[start[c] ..
// start[c + 1]), in increasing order.
struct cell_grid {
    key_index cells;
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> items;

    explicit cell_grid(const std::vector<std::uint64_t>& item_keys)
    {
        std::vector<std::uint32_t> cell_of(item_keys.size());
        for (std::size_t i = 0; i < item_keys.size(); ++i)
            cell_of[i] = cells.insert(item_keys[i]);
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

// One flag per slot, as bits: small enough to stay in the cache where a byte per slot does not.
class slot_flags {
public:
    // One spare word, so that a run of up to 32 flags may always read the word after its
    // first one.
    explicit slot_flags(std::size_t n) : _words(n / 64 + 2) {}

    bool test(std::uint32_t i) const { return (_words[i / 64] >> (i % 64) & 1u) != 0; }
    void set(std::uint32_t i) { _words[i / 64] |= std::uint64_t{1} << (i % 64); }
    // The flags of slots i .. i + 31 as bits 0 .. 31.
    std::uint32_t run(std::uint32_t i) const
    {
        const unsigned shift = i % 64;
        std::uint64_t bits = _words[i / 64] >> shift;
        if (shift > 32)
            bits |= _words[i / 64 + 1] << (64 - shift);
        return static_cast<std::uint32_t>(bits);
    }
    // Sets the flags of slots i + k for the bits k of mask.
    void set_run(std::uint32_t i, std::uint32_t mask)
    {
        const unsigned shift = i % 64;
        _words[i / 64] |= std::uint64_t{mask} << shift;
        if (shift > 32)
            _words[i / 64 + 1] |= std::uint64_t{mask} >> (64 - shift);
    }

private:
    std::vector<std::uint64_t> _words;
};

// Orders `order` (indices into `key`) by their keys, stably: a radix sort over the bits up to
// the largest key's highest, in steps of 11. On the tens of thousands of items of a large model
// a comparison sort costs as much as a pass over all its points.
void radix_sort(std::vector<std::uint32_t>& order, const std::vector<std::uint64_t>& key)
{
    constexpr int digit = 11;
    constexpr std::uint64_t digit_mask = (std::uint64_t{1} << digit) - 1;
    std::uint64_t most = 0;
    for (std::uint32_t i : order)
        most = std::max(most, key[i]);
    std::vector<std::uint32_t> spare(order.size());
    for (int shift = 0; shift < static_cast<int>(std::bit_width(most)); shift += digit) {
        std::array<std::uint32_t, (1u << digit) + 1> at{};
        for (std::uint32_t i : order)
            ++at[((key[i] >> shift) & digit_mask) + 1];
        for (std::size_t d = 1; d < at.size(); ++d)
            at[d] += at[d - 1];
        for (std::uint32_t i : order)
            spare[at[(key[i] >> shift) & digit_mask]++] = i;
        order.swap(spare);
    }
}

// The indices 0 .. n-1 in increasing order.
std::vector<std::uint32_t> identity_order(std::size_t n)
{
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i)
        order[i] = i;
    return order;
}

// What the pass reads of an edge's own tables: its arrays, its length and its end nodes.
struct edge_facts {
    const node_attr* points;
    const node_id* nodes;
    std::uint32_t size;
    node_id front, back;
};

// The edges in the pass's order; with `facts`, also what the pass reads of each of them, in
// that order.
edge_list ordered_edges(const edge_list& model_order, std::vector<edge_facts>* facts = nullptr)
{
    // The key of an edge: layer, row and column of its first point, each as a place from the
    // least one met; the edges go by decreasing key, then decreasing id (ids differ).
    const std::size_t n = model_order.size();
    std::vector<std::array<std::int64_t, 3>> cell(n);
    std::vector<edge_facts> model_facts(facts ? n : 0);
    std::array<std::int64_t, 3> low{}, high{};
    for (std::size_t k = 0; k < n; ++k) {
        // The edges' arrays lie apart on the heap: each first point and end node is a miss of
        // the cache on a large model, asked for ahead so that the misses overlap. What the pass
        // needs of an edge's own table is all read here, in this one walk in the model's order,
        // and not once more in the pass's order, which jumps across the heap from edge to edge.
        if (k + prefetch_ahead < n) {
            const edge_model::edge_info& ahead = *model_order[k + prefetch_ahead].second;
            __builtin_prefetch(ahead.points.data());
            if (facts && !ahead.nodes.empty()) {
                __builtin_prefetch(&ahead.nodes.front());
                __builtin_prefetch(&ahead.nodes.back());
            }
        }
        const edge_model::edge_info& e = *model_order[k].second;
        if (facts)
            model_facts[k] = {e.points.data(), e.nodes.data(),
                              static_cast<std::uint32_t>(e.points.size()), e.nodes.front(),
                              e.nodes.back()};
        const auto& q = e.points.front().ipos;
        cell[k] = {floor_div(q[2], sweep_cell) / 2, floor_div(q[1], sweep_cell) / 2,
                   floor_div(q[0], sweep_cell)};
        for (int a = 0; a < 3; ++a) {
            low[a] = k == 0 ? cell[k][a] : std::min(low[a], cell[k][a]);
            high[a] = k == 0 ? cell[k][a] : std::max(high[a], cell[k][a]);
        }
    }
    // A cell coordinate of a 32-bit code fits in 16 bits, so the places fit in 48.
    const auto rows = static_cast<std::uint64_t>(high[1] - low[1] + 1);
    const auto columns = static_cast<std::uint64_t>(high[2] - low[2] + 1);
    std::vector<std::uint64_t> key(n);
    for (std::size_t k = 0; k < n; ++k)
        key[k] = model_order[k].first;
    std::vector<std::uint32_t> order = identity_order(n);
    radix_sort(order, key);
    for (std::size_t k = 0; k < n; ++k)
        key[k] = (static_cast<std::uint64_t>(cell[k][0] - low[0]) * rows +
                  static_cast<std::uint64_t>(cell[k][1] - low[1])) *
                     columns +
                 static_cast<std::uint64_t>(cell[k][2] - low[2]);
    radix_sort(order, key);
    edge_list edges;
    edges.reserve(n);
    for (auto i = order.rbegin(); i != order.rend(); ++i)
        edges.push_back(model_order[*i]);
    if (facts) {
        facts->clear();
        facts->reserve(n);
        for (auto i = order.rbegin(); i != order.rend(); ++i)
            facts->push_back(model_facts[*i]);
    }
    return edges;
}

// A fixed-point coordinate in model units, as node_attr decodes it.
double coordinate(std::int32_t code)
{
    if (code == node_attr::pos_inf || code == node_attr::neg_inf || code == node_attr::not_a_number)
        return node_attr::ipos_to_double(code);
    return code / 1024.0;
}

// Whether a fixed-point code stands for a finite coordinate.
bool finite_code(std::int32_t code)
{
    return code != node_attr::pos_inf && code > node_attr::neg_inf;
}

// Asks for the cache lines of `bytes` bytes from `start`.
void prefetch_range(const void* start, std::size_t bytes)
{
    const auto first = reinterpret_cast<std::uintptr_t>(start) & ~std::uintptr_t{63};
    const auto last = reinterpret_cast<std::uintptr_t>(start) + bytes;
    for (std::uintptr_t line = first; line < last; line += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(line));
}

// Asks for the cache lines of an edge's points, at most the first 2 KB of them (the hardware
// follows a longer array on its own).
void prefetch_points(const node_attr* points, std::uint32_t count)
{
    const char* b = reinterpret_cast<const char*>(points);
    const std::size_t bytes = std::min<std::size_t>(count * sizeof(node_attr), 2048);
    for (std::size_t k = 0; k < bytes; k += 64)
        __builtin_prefetch(b + k);
}

// Every point of the model with its segment to the next point of its edge, read from the
// model's edges.
struct records {
    std::vector<std::uint32_t> first;     // per edge ordinal, its first record; one more at the end
    std::vector<const node_attr*> points; // per edge ordinal, its points and node ids
    std::vector<const node_id*> nodes;
    // Per edge ordinal, the visited flags of its first and last node: a node lies on one edge,
    // only an edge's end points, its vertices, are shared with other edges (or with itself,
    // for a loop); they get one flag each after the records'.
    std::vector<std::array<std::uint32_t, 2>> end_slots;
    // Per block of 16 records, the edge ordinal of its first record; a record's edge is at most
    // as many steps further as the block holds edges. An ordinal per record would be the
    // largest array of the pass, written and read again from memory on a large model.
    static constexpr std::uint32_t block = 16;
    std::vector<std::uint32_t> block_edge;
    std::uint32_t slots = 0;

    std::uint32_t size() const { return first.back(); }
    std::uint32_t edge(std::uint32_t g) const
    {
        std::uint32_t o = block_edge[g / block];
        while (first[o + 1] <= g)
            ++o;
        return o;
    }
    const node_attr& attr(std::uint32_t g) const
    {
        const std::uint32_t o = edge(g);
        return points[o][g - first[o]];
    }
    const raw_point& raw(std::uint32_t g) const { return attr(g).ipos; }
    node_id node(std::uint32_t g) const
    {
        const std::uint32_t o = edge(g);
        return nodes[o][g - first[o]];
    }
    // The places in the visited flags of the records of one edge, taken once for a run of
    // them: the flags are bytes, and a write to one makes the compiler read the edge's tables
    // again for the next record.
    struct edge_slots {
        std::uint32_t front, back; // the edge's first and last record
        std::array<std::uint32_t, 2> ends;

        std::uint32_t operator()(std::uint32_t g) const
        {
            return g == front ? ends[0] : g == back ? ends[1] : g;
        }
    };
    // For edge ordinal o, which has records.
    edge_slots slots_of(std::uint32_t o) const
    {
        return {first[o], first[o + 1] - 1, end_slots[o]};
    }
    // The record's place in the visited flags.
    std::uint32_t slot(std::uint32_t g) const { return slots_of(edge(g))(g); }
    // The record holding the segment's end point (itself for an edge's last point).
    std::uint32_t end(std::uint32_t g) const { return g + 1 < first[edge(g) + 1] ? g + 1 : g; }
    point position(std::uint32_t g) const
    {
        const raw_point& q = raw(g);
        return {coordinate(q[0]), coordinate(q[1]), coordinate(q[2])};
    }
    double length(std::uint32_t g) const
    {
        const point a = position(g), b = position(end(g));
        return norm(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    }
    double distance(std::uint32_t p, std::uint32_t s) const
    {
        return distance_to(position(p), position(s), position(end(s)), length(s));
    }
};

// The records of the edges whose facts are given, in their order.
records make_records(const std::vector<edge_facts>& edges)
{
    records r;
    std::size_t n = 0;
    for (const edge_facts& e : edges)
        n += e.size;
    r.first.reserve(edges.size() + 1);
    r.points.reserve(edges.size());
    r.nodes.reserve(edges.size());
    r.end_slots.reserve(edges.size());
    r.block_edge.reserve(n / records::block + 1);
    key_index vertices(2 * edges.size());
    std::uint32_t g = 0;
    for (std::uint32_t o = 0; o < edges.size(); ++o) {
        const edge_facts& e = edges[o];
        r.first.push_back(g);
        r.points.push_back(e.points);
        r.nodes.push_back(e.nodes);
        r.end_slots.push_back({static_cast<std::uint32_t>(n + vertices.insert(e.front)),
                               static_cast<std::uint32_t>(n + vertices.insert(e.back))});
        g += e.size;
        // The blocks whose first record lies in this edge.
        while (r.block_edge.size() * records::block < g)
            r.block_edge.push_back(o);
    }
    r.first.push_back(g);
    r.slots = static_cast<std::uint32_t>(n + vertices.size());
    return r;
}

// What the close-segment search finds for every record: whether a segment of another edge, no
// longer than `fine`, passes within 3 units of its point. Where such a segment starts within 4
// units of the point on every axis, it lies in every batch that has the point as an inner point,
// and the record is marked sure; the other close segments are kept as (record, segment) pairs,
// sorted, for a test against each batch's box (the pairs of a record marked sure as well are
// never asked for). The kinds are the bits of the records' chunks.
struct close_segments {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> boxed;

    static constexpr std::uint8_t none = 0, sure = 1, boxed_only = 2;
};

// A run of consecutive records of one edge with its box: what the close-segment search and the
// sweep read of it in one place. It also holds what the close-segment search found for each of
// its records (bit k for record first + k), so that the sweep judges a chunk's records as the
// bits of masks, from the chunk alone: a table per record, read where a batch meets a record,
// misses the cache at nearly every chunk of a large model. Its box is its low corner and the
// extent beyond it on every axis (at most a chunk's span, or 0 for a point of its own), and its
// records are counted from the first, so that a chunk takes 32 bytes, not 40: the passes over
// all chunks move a fifth less memory.
struct chunk {
    raw_point lo;
    std::array<std::uint16_t, 3> extent;
    std::uint8_t size; // its records: first .. first + size - 1
    std::uint32_t first;
    std::uint32_t edge; // ordinal
    std::uint16_t sure = 0, boxed = 0;

    chunk(const raw_point& low, const raw_point& high, std::uint32_t from, std::uint32_t to,
          std::uint32_t ordinal)
        : lo(low), extent{static_cast<std::uint16_t>(high[0] - low[0]),
                          static_cast<std::uint16_t>(high[1] - low[1]),
                          static_cast<std::uint16_t>(high[2] - low[2])},
          size(static_cast<std::uint8_t>(to - from)), first(from), edge(ordinal)
    {
    }

    std::int64_t hi(int a) const { return std::int64_t{lo[a]} + extent[a]; }
    std::uint32_t end() const { return first + size; }

    std::uint8_t kind(std::uint32_t g) const
    {
        const unsigned bit = g - first;
        return sure >> bit & 1u    ? close_segments::sure
               : boxed >> bit & 1u ? close_segments::boxed_only
                                   : close_segments::none;
    }
};

// Runs of up to 16 consecutive points of one edge spanning at most 8 units on every axis (a
// point with an infinite or undefined coordinate is a run of its own), with their boxes; an
// edge's runs follow each other, the edges in the order of their point arrays in memory.
struct chunks {
    static constexpr std::size_t most = 16;
    static_assert(most <= 16, "a chunk's records are the bits of its 16-bit masks");
    static constexpr std::int64_t span = 8192;
    static_assert(span <= 0xffff, "a chunk's extent fits in 16 bits");

    std::vector<chunk> list;
    // Met on the way: the largest square of a segment's length, and whether some segment has
    // no finite length.
    double longest_square = 0;
    bool unbounded = false;

    explicit chunks(const records& r)
    {
        // Squares of segment lengths in raw units: the differences of two fixed-point codes
        // are exact in a double, and so is the scaling by 1024 squared at the end, so the
        // largest square is the one that model units give.
        double longest_raw = 0;
        bool odd_met = false;
        const std::uint32_t edges = static_cast<std::uint32_t>(r.first.size() - 1);
        list.reserve(r.size() / most + edges);
        // This is the first read of the model's points, and on a large model they come from
        // memory: the edges are cut in the order of their point arrays' addresses, which the
        // memory reads as one stream, and not in the order of the records, which jumps all
        // over the heap. The order of the chunks changes no result: the grids file
        // them by cell, and a chunk names its records.
        std::vector<std::uint64_t> address(edges);
        for (std::uint32_t o = 0; o < edges; ++o)
            address[o] = reinterpret_cast<std::uintptr_t>(r.points[o]);
        std::vector<std::uint32_t> walk = identity_order(edges);
        radix_sort(walk, address);
        for (std::uint32_t w = 0; w < edges; ++w) {
            const std::uint32_t o = walk[w];
            // The edges' point arrays lie apart on the heap; the one a few edges ahead is
            // asked for now, so that its misses overlap this edge's work.
            if (w + prefetch_ahead < edges) {
                const std::uint32_t a = walk[w + prefetch_ahead];
                prefetch_points(r.points[a], r.first[a + 1] - r.first[a]);
            }
            const node_attr* points = r.points[o];
            const std::uint32_t base = r.first[o], count = r.first[o + 1] - base;
            if (count == 0)
                continue;
            // The run so far, from record `first`, and its box, in plain variables: kept in
            // arrays, or in members that the pushes may change as far as the compiler knows,
            // they go through memory on every point.
            std::uint32_t first = base;
            std::int32_t l0 = points[0].ipos[0], l1 = points[0].ipos[1], l2 = points[0].ipos[2];
            std::int32_t h0 = l0, h1 = l1, h2 = l2;
            // A point without a finite position makes both its segments unbounded (an edge's
            // last point is a segment of its own, of length 0 otherwise).
            bool odd_before = !finite_code(l0) || !finite_code(l1) || !finite_code(l2);
            odd_met = odd_met || odd_before;
            for (std::uint32_t k = 1; k < count; ++k) {
                const std::int32_t q0 = points[k].ipos[0], q1 = points[k].ipos[1],
                                   q2 = points[k].ipos[2];
                const bool odd = !finite_code(q0) || !finite_code(q1) || !finite_code(q2);
                odd_met = odd_met || odd;
                if (!odd && !odd_before) {
                    const raw_point& p = points[k - 1].ipos;
                    const auto d0 = static_cast<double>(std::int64_t{q0} - p[0]);
                    const auto d1 = static_cast<double>(std::int64_t{q1} - p[1]);
                    const auto d2 = static_cast<double>(std::int64_t{q2} - p[2]);
                    longest_raw = std::max(longest_raw, d0 * d0 + d1 * d1 + d2 * d2);
                }
                odd_before = odd;
                const std::int32_t n0 = std::min(l0, q0), n1 = std::min(l1, q1),
                                   n2 = std::min(l2, q2);
                const std::int32_t m0 = std::max(h0, q0), m1 = std::max(h1, q1),
                                   m2 = std::max(h2, q2);
                if (base + k - first < most && std::int64_t{m0} - n0 <= span &&
                    std::int64_t{m1} - n1 <= span && std::int64_t{m2} - n2 <= span) {
                    l0 = n0, l1 = n1, l2 = n2;
                    h0 = m0, h1 = m1, h2 = m2;
                    continue;
                }
                list.emplace_back(raw_point{l0, l1, l2}, raw_point{h0, h1, h2}, first, base + k, o);
                first = base + k;
                l0 = h0 = q0, l1 = h1 = q1, l2 = h2 = q2;
            }
            list.emplace_back(raw_point{l0, l1, l2}, raw_point{h0, h1, h2}, first, base + count, o);
        }
        unbounded = odd_met;
        longest_square = longest_raw / (1024.0 * 1024.0);
    }

    std::uint32_t size() const { return static_cast<std::uint32_t>(list.size()); }
    const chunk& operator[](std::uint32_t k) const { return list[k]; }

    // Puts the chunks in the given order (order[k] is the chunk that goes to place k), in
    // place: one cycle of the permutation after another.
    void permute(const std::vector<std::uint32_t>& order)
    {
        std::vector<bool> done(list.size());
        for (std::uint32_t first = 0; first < list.size(); ++first) {
            if (done[first])
                continue;
            const chunk keep = list[first];
            for (std::uint32_t k = first;; k = order[k]) {
                done[k] = true;
                if (order[k] == first) {
                    list[k] = keep;
                    break;
                }
                list[k] = list[order[k]];
            }
        }
    }
};

// The chunks under the cells of the given width that hold the low corners of their boxes, the
// cells in the order of their keys: the chunks of cell c are chunk[start[c] .. start[c + 1]),
// in increasing order.
struct sorted_cells {
    std::vector<std::uint32_t> chunk;
    std::vector<std::uint64_t> keys; // per cell
    std::vector<std::uint32_t> start;

    // The chunks are ordered by a radix sort (a comparison sort of the pairs of key and chunk
    // costs more than the rest of the grid on a large model) of their cells' places in the
    // box of all cells, which orders them as the cells' keys do; it is stable, so the chunks
    // of a cell stay in increasing order.
    sorted_cells(const chunks& ch, std::int64_t width)
    {
        const std::uint32_t n = ch.size();
        auto cell_of = [&](std::uint32_t k, int a) { return floor_div(ch[k].lo[a], width); };
        // The box of all cells, from the lowest and highest corners (the floor division keeps
        // their order).
        raw_point least{}, largest{};
        for (std::uint32_t k = 0; k < n; ++k)
            for (int a = 0; a < 3; ++a) {
                least[a] = k == 0 ? ch[k].lo[a] : std::min(least[a], ch[k].lo[a]);
                largest[a] = k == 0 ? ch[k].lo[a] : std::max(largest[a], ch[k].lo[a]);
            }
        std::array<std::int64_t, 3> low{};
        for (int a = 0; a < 3; ++a)
            low[a] = floor_div(least[a], width);
        // Every cell coordinate fits in 21 bits, so the places fit in 63.
        const auto ny = static_cast<std::uint64_t>(floor_div(largest[1], width) - low[1] + 1);
        const auto nz = static_cast<std::uint64_t>(floor_div(largest[2], width) - low[2] + 1);
        std::vector<std::uint64_t> place(n);
        for (std::uint32_t k = 0; k < n; ++k)
            place[k] = (static_cast<std::uint64_t>(cell_of(k, 0) - low[0]) * ny +
                        static_cast<std::uint64_t>(cell_of(k, 1) - low[1])) *
                           nz +
                       static_cast<std::uint64_t>(cell_of(k, 2) - low[2]);
        chunk = identity_order(n);
        radix_sort(chunk, place);
        for (std::uint32_t k = 0; k < n; ++k)
            if (k == 0 || place[chunk[k]] != place[chunk[k - 1]]) {
                const std::uint32_t h = chunk[k];
                keys.push_back(cell_key(cell_of(h, 0), cell_of(h, 1), cell_of(h, 2)));
                start.push_back(k);
            }
        start.push_back(n);
    }

    std::uint32_t size() const { return static_cast<std::uint32_t>(keys.size()); }
};

// Marks the kinds in the chunks' masks.
close_segments find_close_segments(const records& r, chunks& ch, double fine)
{
    close_segments out;

    // A short segment within 3 units of p starts within 3 + its length of p: the boxes of their
    // chunks are closer than that on every axis, and the low corners of the boxes closer than
    // that plus a chunk's span, so they lie in neighbouring cells that wide. The cells are
    // wider than 2048 fixed-point units, so that the cell of every 32-bit coordinate and its
    // neighbours fit in cell_key's 21 bits.
    const double reach = near_miss + fine + 0.001;
    const std::int64_t gap = static_cast<std::int64_t>(std::ceil(reach * 1024));
    const std::int64_t width = gap + chunks::span + 1;
    const double reach2 = reach * reach * 1024 * 1024;

    const sorted_cells grid(ch, width);
    const std::vector<std::uint64_t>& cell_keys = grid.keys;
    const std::vector<std::uint32_t>& cell_start = grid.start;

    // Point p of chunk c against the segment of record s (of another edge).
    auto judge = [&](chunk& c, std::uint32_t p, std::uint32_t s) {
        const auto bit = static_cast<std::uint16_t>(1u << (p - c.first));
        if ((c.sure & bit) != 0 || !(r.length(s) <= fine) || !(r.distance(p, s) < near_miss))
            return;
        if (within(r.raw(s), r.raw(p), 4096)) {
            c.sure |= bit;
        } else {
            c.boxed |= bit;
            out.boxed.emplace_back(p, s);
        }
    };
    // Every point of chunk a against every point of chunk b, when the chunks belong to two
    // edges and their boxes are close on every axis. Within a passing pair of boxes every
    // coordinate differs by less than a cell's width, so the squares cannot overflow.
    auto pair_chunks = [&](std::uint32_t a, std::uint32_t b) {
        chunk& ca = ch.list[a];
        chunk& cb = ch.list[b];
        if (ca.edge == cb.edge)
            return;
        for (int c = 0; c < 3; ++c)
            if (std::int64_t{ca.lo[c]} - cb.hi(c) >= gap ||
                std::int64_t{cb.lo[c]} - ca.hi(c) >= gap)
                return;
        const node_attr* pa = r.points[ca.edge] + (ca.first - r.first[ca.edge]);
        const node_attr* pb = r.points[cb.edge] + (cb.first - r.first[cb.edge]);
        for (std::uint32_t p = ca.first; p < ca.end(); ++p)
            for (std::uint32_t q = cb.first; q < cb.end(); ++q) {
                const raw_point& x = pa[p - ca.first].ipos;
                const raw_point& y = pb[q - cb.first].ipos;
                const std::int64_t d0 = std::int64_t{x[0]} - y[0];
                const std::int64_t d1 = std::int64_t{x[1]} - y[1];
                const std::int64_t d2 = std::int64_t{x[2]} - y[2];
                if (!(static_cast<double>(d0 * d0 + d1 * d1 + d2 * d2) < reach2))
                    continue;
                judge(ca, p, q);
                judge(cb, q, p);
            }
    };
    auto pair_cells = [&](std::size_t c, std::size_t d) {
        for (std::uint32_t i = cell_start[c]; i < cell_start[c + 1]; ++i)
            for (std::uint32_t j = cell_start[d]; j < cell_start[d + 1]; ++j)
                pair_chunks(grid.chunk[i], grid.chunk[j]);
    };
    // The neighbours that come after a cell, met once per pair of cells: the next cell along z,
    // and the rows of three cells along z at (x, y + 1) and (x + 1, y - 1 ... y + 1). Their keys
    // grow with the cell's, so one cursor per row walks the sorted cells once.
    constexpr std::uint64_t step_y = std::uint64_t{1} << 21, step_x = step_y << 21;
    const std::uint64_t rows[4] = {step_y, step_x - step_y, step_x, step_x + step_y};
    std::size_t cursor[4] = {0, 0, 0, 0};
    const std::size_t cells = cell_keys.size();
    for (std::size_t c = 0; c < cells; ++c) {
        for (std::uint32_t i = cell_start[c]; i < cell_start[c + 1]; ++i)
            for (std::uint32_t j = i + 1; j < cell_start[c + 1]; ++j)
                pair_chunks(grid.chunk[i], grid.chunk[j]);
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

    std::sort(out.boxed.begin(), out.boxed.end());
    return out;
}

// The longest segment that goes through the fine grid: all of them when none is longer than
// longest_fine, else the 99th percentile (at most longest_fine). `longer` tells whether some
// segment is longer (or of no finite length).
double fine_length(const records& r, const chunks& ch, bool& longer)
{
    // The square root is monotonic: the longest length is the root of the largest square.
    const double longest = std::sqrt(ch.longest_square);
    longer = ch.unbounded;
    if (longest <= longest_fine)
        return longest;
    longer = true;
    std::vector<double> lengths;
    for (std::uint32_t g = 0; g < r.size(); ++g)
        if (const double l = r.length(g); std::isfinite(l))
            lengths.push_back(l);
    auto nth = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() * 99 / 100);
    std::nth_element(lengths.begin(), nth, lengths.end());
    return std::min(*nth, longest_fine);
}

// Whether a chunk's box meets the inner box of the batch around p, and whether it lies inside.
struct box_place {
    bool meets, inside;
};

box_place place_of(const chunk& h, const raw_point& p)
{
    bool meets = true, inside = true;
    for (int a = 0; a < 3; ++a) {
        const std::int64_t l = h.lo[a], u = h.hi(a);
        meets = meets && l - p[a] <= inner_reach && p[a] - u <= inner_reach;
        inside = inside && p[a] - l <= inner_reach && u - p[a] <= inner_reach;
    }
    return {meets, inside};
}

} // namespace

edge_list model_edges(const edge_model& m)
{
    edge_list edges;
    edges.reserve(m._edges.size());
    for (const auto& [id, e] : m._edges)
        edges.emplace_back(id, &e);
    return edges;
}

std::vector<edge_id> near_miss_order(const edge_model& m)
{
    std::vector<edge_id> ids;
    for (const auto& [id, e] : ordered_edges(model_edges(m)))
        ids.push_back(id);
    return ids;
}

std::vector<node_id> near_miss_pass(const edge_model& m)
{
    return near_miss_pass(model_edges(m));
}

std::vector<node_id> near_miss_pass(const edge_list& model_order)
{
    std::vector<edge_facts> facts;
    const auto edges = ordered_edges(model_order, &facts);
    const records r = make_records(facts);
    bool longer = false;
    chunks ch(r);
    const double fine = fine_length(r, ch, longer);
    const close_segments close = find_close_segments(r, ch, fine);

    // The segments too long for the fine grid, under their 64-unit cells.
    std::vector<std::uint32_t> longs;
    std::vector<std::uint64_t> long_keys;
    for (std::uint32_t g = 0; longer && g < r.size(); ++g)
        if (!(r.length(g) <= fine)) {
            longs.push_back(g);
            long_keys.push_back(cell_key(floor_div(r.raw(g)[0], sweep_cell),
                                         floor_div(r.raw(g)[1], sweep_cell),
                                         floor_div(r.raw(g)[2], sweep_cell)));
        }
    const cell_grid long_grid(long_keys);

    // Every chunk under the 32-unit cell of its box's low corner, the cells numbered in the
    // order of their keys, so that the cells of a row along z follow each other and so do
    // their chunks: the sweep reads the chunks it meets from one array, a row at a time (on a
    // large model the arrays per chunk outgrow the cache, and a batch meets some hundred
    // chunks). A 32-bit coordinate's cell never wraps in its key, so the keys of a row grow
    // with z. live[c] counts the chunks at the front of the cell's run that may still hold
    // unvisited records.
    const sorted_cells cells(ch, live_cell);
    const std::vector<std::uint64_t>& cell_keys = cells.keys;
    const std::vector<std::uint32_t>& cell_start = cells.start;
    ch.permute(cells.chunk);
    std::vector<chunk>& live_chunks = ch.list;
    key_index rows; // the row's part of a cell key (x and y), numbered as the rows' cells
    std::vector<std::uint32_t> row_start;
    for (std::uint32_t c = 0; c < cells.size(); ++c)
        if (rows.insert(cell_keys[c] >> 21) == row_start.size())
            row_start.push_back(c);
    row_start.push_back(cells.size());
    std::vector<std::uint32_t> live(cells.size());
    for (std::uint32_t c = 0; c < live.size(); ++c)
        live[c] = cell_start[c + 1] - cell_start[c];
    // The cells that may hold a chunk with a point within `reach` of p on every axis, in
    // increasing x, y and z.
    auto for_cells = [&](const raw_point& p, std::int64_t reach, auto&& f) {
        const std::int64_t z0 = floor_div(p[2] - reach - chunks::span, live_cell);
        const std::int64_t z1 = floor_div(p[2] + reach, live_cell);
        for (std::int64_t x = floor_div(p[0] - reach - chunks::span, live_cell);
             x <= floor_div(p[0] + reach, live_cell); ++x)
            for (std::int64_t y = floor_div(p[1] - reach - chunks::span, live_cell);
                 y <= floor_div(p[1] + reach, live_cell); ++y) {
                const std::uint32_t row = rows.find(cell_key(x, y, 0) >> 21);
                if (row == key_index::none)
                    continue;
                const auto end = cell_keys.begin() + row_start[row + 1];
                const std::uint64_t last = cell_key(x, y, z1);
                for (auto it = std::lower_bound(cell_keys.begin() + row_start[row], end,
                                                cell_key(x, y, z0));
                     it != end && *it <= last; ++it)
                    f(static_cast<std::uint32_t>(it - cell_keys.begin()));
            }
    };

    slot_flags visited(r.slots);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack; // (edge ordinal, count)
    stack.reserve(edges.size());
    for (std::uint32_t o = 0; o < edges.size(); ++o)
        stack.emplace_back(o, r.first[o + 1] - r.first[o]);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> ends; // (record, kind)
    std::vector<std::uint32_t> batch_longs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> crossing; // (cell, place in it)
    std::vector<node_id> chosen;
    while (!stack.empty()) {
        auto& [o, n] = stack.back();
        const std::uint32_t base = r.first[o];
        std::uint32_t i = n;
        if (i > 0) {
            const records::edge_slots slot = r.slots_of(o);
            while (i > 0 && visited.test(slot(base + i - 1)))
                --i;
        }
        if (i == 0) {
            stack.pop_back();
            continue;
        }
        --i;
        n = i;
        const raw_point P = r.raw(base + i);

        if (print_enabled()) {
            std::size_t size = 0;
            for_cells(P, batch_reach, [&](std::uint32_t c) {
                for (std::uint32_t k = cell_start[c]; k < cell_start[c + 1]; ++k)
                    for (std::uint32_t g = live_chunks[k].first; g < live_chunks[k].end(); ++g)
                        size += within(r.raw(g), P, batch_reach);
            });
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
                            if (within(r.raw(longs[long_grid.items[k]]), P, batch_reach))
                                batch_longs.push_back(longs[long_grid.items[k]]);
                    }
        }

        // Whether inner record g, with the given kind of close segments, passes within 3 units
        // of a segment of another edge in this batch.
        auto hit_of = [&](std::uint32_t g, std::uint8_t kind) {
            bool hit = kind == close_segments::sure;
            if (!hit && kind == close_segments::boxed_only) {
                auto k = std::lower_bound(close.boxed.begin(), close.boxed.end(),
                                          std::pair<std::uint32_t, std::uint32_t>{g, 0});
                for (; k != close.boxed.end() && k->first == g && !hit; ++k)
                    hit = within(r.raw(k->second), P, batch_reach);
            }
            for (std::size_t k = 0; k < batch_longs.size() && !hit; ++k)
                hit = r.edge(batch_longs[k]) != r.edge(g) &&
                      r.distance(g, batch_longs[k]) < near_miss;
            return hit;
        };

        // Judges a chunk's inner records not visited yet, the batch's chunks one after another.
        // The records with a node of their own are judged at once, a chunk's together as the
        // bits of a mask; the end points of edges, whose node may have a record in another edge
        // of the batch too, are judged afterwards in record order. Returns whether the chunk
        // stays live: a chunk whose records are all judged leaves its cell's live chunks.
        auto judge_chunk = [&](const chunk& h, bool inside) {
            bool open = false;
            const std::uint32_t eo = h.edge;
            const std::uint32_t f = r.first[eo];
            const node_attr* points = r.points[eo];
            const std::uint32_t size = h.size;
            const std::uint32_t all = (std::uint32_t{1} << size) - 1;
            // The records at the edge's ends, whose slots lie after the records'.
            const std::uint32_t edge_ends =
                (h.first == f ? 1u : 0u) | (h.end() == r.first[eo + 1] ? 1u << (size - 1) : 0u);
            std::uint32_t own = ~visited.run(h.first) & all & ~edge_ends;
            for (std::uint32_t m = inside ? 0 : own; m != 0; m &= m - 1) {
                const unsigned b = static_cast<unsigned>(std::countr_zero(m));
                if (!within(points[h.first + b - f].ipos, P, inner_reach)) {
                    own &= ~(1u << b);
                    open = true;
                }
            }
            visited.set_run(h.first, own);
            std::uint32_t hits = own & h.sure;
            for (std::uint32_t m = own & ~h.sure & (batch_longs.empty() ? h.boxed : all); m != 0;
                 m &= m - 1) {
                const unsigned b = static_cast<unsigned>(std::countr_zero(m));
                if (hit_of(h.first + b, h.kind(h.first + b)))
                    hits |= 1u << b;
            }
            for (; hits != 0; hits &= hits - 1)
                chosen.push_back(
                    r.nodes[eo][h.first + static_cast<unsigned>(std::countr_zero(hits)) - f]);
            const records::edge_slots slot_of = r.slots_of(eo);
            for (std::uint32_t m = edge_ends; m != 0; m &= m - 1) {
                const std::uint32_t g = h.first + static_cast<unsigned>(std::countr_zero(m));
                if (visited.test(slot_of(g)))
                    continue;
                if (!inside && !within(points[g - f].ipos, P, inner_reach))
                    open = true;
                else
                    ends.emplace_back(g, h.kind(g));
            }
            return open;
        };
        // The chunks that lie inside the box are judged from their masks alone, where they are
        // met. Those that cross its faces need their points, which on a large model lie in
        // memory, not in the cache: they are asked for where the chunk is met, and the chunk is
        // judged after the walk, so that the misses overlap instead of following each other.
        ends.clear();
        crossing.clear();
        for_cells(P, inner_reach, [&](std::uint32_t c) {
            chunk* items = live_chunks.data() + cell_start[c];
            std::uint32_t& count = live[c];
            for (std::uint32_t k = 0; k < count;) {
                const chunk& h = items[k];
                const auto [meets, inside] = place_of(h, P);
                if (meets && !inside) {
                    prefetch_range(r.points[h.edge] + (h.first - r.first[h.edge]),
                                   h.size * sizeof(node_attr));
                    crossing.emplace_back(c, k++);
                } else if (!meets || judge_chunk(h, true)) {
                    ++k;
                } else {
                    std::swap(items[k], items[--count]);
                }
            }
        });
        // In each cell from the last place to the first: a chunk that leaves its cell changes
        // places with the cell's last live chunk, which is then judged already. (While the
        // cells are walked, a chunk leaves only by changing places with one after the place
        // being judged, so the places listed hold.)
        for (auto it = crossing.rbegin(); it != crossing.rend(); ++it) {
            const auto [c, k] = *it;
            chunk* items = live_chunks.data() + cell_start[c];
            if (!judge_chunk(items[k], false))
                std::swap(items[k], items[--live[c]]);
        }
        std::sort(ends.begin(), ends.end());
        for (const auto& [g, kind] : ends)
            if (const std::uint32_t slot = r.slot(g); !visited.test(slot)) {
                visited.set(slot);
                if (hit_of(g, kind))
                    chosen.push_back(r.node(g));
            }
    }
    return chosen;
}

} // namespace vorn::trace
