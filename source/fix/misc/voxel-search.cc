#include "fix/misc/detail/voxel-search.hh"

#include "vorn/print.hh"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vorn::fix::path_PRIV {

cube_geometry::cube_geometry(const cube& c, const affine_xform& xform,
                             const std::array<std::uint32_t, 3>& offset)
{
    cube_view v = c.view();
    type = v.type();
    data = v.data();
    width = v.width();
    height = v.height();
    depth = v.depth();
    row = v.ystride() / voxel_bytes(type);
    direction = xform.direction;
    direction_inv = xform.direction_inv;
    step = xform.resolution;
    for (int i = 0; i < 3; ++i) {
        origin[i] = xform.origin[i];
        for (int c2 = 0; c2 < 3; ++c2)
            origin[i] += direction[3 * c2 + i] * offset[c2];
    }
}

std::uint64_t cube_geometry::voxel_of(const std::array<double, 3>& p) const
{
    const std::array<double, 3> d{p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
    const std::array<std::uint32_t, 3> size{width, height, depth};
    std::array<std::uint64_t, 3> v{};
    for (int a = 0; a < 3; ++a) {
        double x = 0;
        for (int j = 0; j < 3; ++j)
            x += direction_inv[3 * j + a] * d[j];
        // Written so that a NaN counts as outside too.
        if (!(x >= 0 && x < size[a]))
            return no_voxel;
        v[a] = static_cast<std::uint64_t>(x);
    }
    return v[0] + (v[1] + v[2] * height) * row;
}

std::array<double, 3> cube_geometry::centre(std::uint64_t index) const
{
    const auto i = static_cast<std::int64_t>(index);
    const auto r = static_cast<std::int64_t>(row);
    const double v[3] = {double(i % r) + 0.5, double((i / r) % height) + 0.5,
                         double((i / r) / height) + 0.5};
    std::array<double, 3> c = origin;
    for (int a = 0; a < 3; ++a)
        for (int col = 0; col < 3; ++col)
            c[a] += direction[3 * col + a] * v[col];
    return c;
}

namespace {

// States of a search record: open from one side, closed, met (prev leads to the side of the
// sign, other to the opposite one), or dead (superseded).
constexpr std::int8_t open_start = -3, closed_start = -2, met_start = -1, dead = 0;
constexpr std::int8_t met_end = 1, open_end = 3;

// A visit of a voxel. Its state is kept apart (searcher::states, same index), so that the
// frequent test for a closed voxel reads one byte.
struct record {
    std::int64_t prev;
    std::int64_t other;
    std::uint64_t voxel;
    double cost;
    double length;
    double estimate;
};

// A binary heap of record indices keyed by cost + estimate. A record's key never changes once
// it is pushed, so each entry carries it.
class record_heap {
public:
    bool empty() const { return _h.empty(); }

    void push(std::uint32_t r, double key)
    {
        _h.push_back({key, r});
        rise(_h.size() - 1);
    }

    // The hole left by the root descends to the bottom along the smaller child (the right one
    // on equal keys); the former last entry fills it and rises.
    std::uint32_t pop()
    {
        const std::uint32_t root = _h.front().rec;
        const entry last = _h.back();
        _h.pop_back();
        const std::size_t n = _h.size();
        if (n == 0)
            return root;
        std::size_t hole = 0;
        for (;;) {
            const std::size_t l = 2 * hole + 1;
            if (l >= n)
                break;
            const std::size_t r = l + 1;
            const std::size_t child = (r < n && _h[r].key <= _h[l].key) ? r : l;
            _h[hole] = _h[child];
            hole = child;
        }
        _h[hole] = last;
        rise(hole);
        return root;
    }

private:
    struct entry {
        double key;
        std::uint32_t rec;
    };

    void rise(std::size_t i)
    {
        const entry e = _h[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(_h[parent].key > e.key))
                break;
            _h[i] = _h[parent];
            i = parent;
        }
        _h[i] = e;
    }

    std::vector<entry> _h;
};

// Voxel -> index of the voxel's current record. Voxels are kept in blocks of 8 x 8 x 8 so that
// the neighbours a search looks up lie mostly in one block; the blocks are found through a
// small open-addressing table.
class voxel_map {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    voxel_map(std::uint64_t row, std::uint32_t height)
        : _bx((row + 7) / 8), _by((std::uint64_t{height} + 7) / 8), _row(row), _height(height),
          _table(1024, {empty, 0}), _mask(1023)
    {
        _pool.reserve(512 * 256);
    }

    // The record of voxel (x, y, z), or none.
    std::uint32_t get(std::uint64_t x, std::uint64_t y, std::uint64_t z) const
    {
        const std::uint32_t b = block(key(x, y, z));
        return b == none ? none : _pool[std::size_t{b} * 512 + offset(x, y, z)];
    }
    std::uint32_t get(std::uint64_t index) const
    {
        const std::uint64_t x = index % _row, y = index / _row % _height,
                            z = index / _row / _height;
        return get(x, y, z);
    }

    void set(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint32_t rec)
    {
        const std::uint64_t k = key(x, y, z);
        std::uint32_t b = block(k);
        if (b == none)
            b = add_block(k);
        _pool[std::size_t{b} * 512 + offset(x, y, z)] = rec;
    }
    void set(std::uint64_t index, std::uint32_t rec)
    {
        set(index % _row, index / _row % _height, index / _row / _height, rec);
    }

private:
    static constexpr std::uint64_t empty = ~std::uint64_t{0};
    struct slot {
        std::uint64_t key;
        std::uint32_t block;
    };

    std::uint64_t key(std::uint64_t x, std::uint64_t y, std::uint64_t z) const
    {
        return (x >> 3) + ((y >> 3) + (z >> 3) * _by) * _bx;
    }
    static std::size_t offset(std::uint64_t x, std::uint64_t y, std::uint64_t z)
    {
        return (x & 7) + (y & 7) * 8 + (z & 7) * 64;
    }
    std::size_t hash(std::uint64_t k) const
    {
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 32) & _mask;
    }
    std::uint32_t block(std::uint64_t k) const
    {
        if (k == _last_key)
            return _last_block;
        for (std::size_t i = hash(k);; i = (i + 1) & _mask) {
            if (_table[i].key == k) {
                _last_key = k;
                _last_block = _table[i].block;
                return _last_block;
            }
            if (_table[i].key == empty)
                return none;
        }
    }
    std::uint32_t add_block(std::uint64_t k)
    {
        if (2 * (_blocks + 1) > _table.size()) {
            std::vector<slot> old(_table.size() * 2, {empty, 0});
            old.swap(_table);
            _mask = _table.size() - 1;
            for (const auto& e : old)
                if (e.key != empty)
                    place(e);
        }
        const auto b = static_cast<std::uint32_t>(_blocks++);
        place({k, b});
        _pool.resize(_pool.size() + 512, none);
        return b;
    }
    void place(const slot& e)
    {
        std::size_t i = hash(e.key);
        while (_table[i].key != empty)
            i = (i + 1) & _mask;
        _table[i] = e;
    }

    std::uint64_t _bx, _by, _row, _height;
    std::vector<slot> _table;
    std::size_t _mask;
    std::size_t _blocks = 0;
    std::vector<std::uint32_t> _pool;
    mutable std::uint64_t _last_key = empty;
    mutable std::uint32_t _last_block = none;
};

struct searcher {
    searcher(const cube_geometry& geom, const std::array<double, 2>& w)
        : g(geom), window(w), map(geom.row, geom.height),
          inverse(geom.type == cube_type::u16 ? 65536 : 256, -1.0)
    {
    }
    searcher(const searcher&) = delete;
    searcher& operator=(const searcher&) = delete;

    const cube_geometry& g;
    std::array<double, 2> window;
    std::vector<record> recs;
    std::vector<std::int8_t> states;
    voxel_map map;
    record_heap heap;
    std::vector<std::array<double, 3>> start_centres, end_centres;

    // The step cost factor 1 / (normalised intensity + 0.007) of a raw voxel value, computed
    // once per value and search (negative: not yet computed).
    mutable std::vector<double> inverse;

    double normalised(unsigned raw) const
    {
        const double v = g.type == cube_type::u16 ? raw / 65535.0 : raw / 255.0;
        const double lo = window[0], hi = window[1];
        if (v < lo)
            return 0;
        if (v > hi)
            return 255;
        if (hi == lo)
            return 127.5;
        return 255 * (v - lo) / (hi - lo);
    }

    double inverse_intensity(std::uint64_t index) const
    {
        unsigned raw;
        if (g.type == cube_type::u16) {
            std::uint16_t v;
            std::memcpy(&v, g.data + index * 2, 2);
            raw = v;
        } else {
            raw = static_cast<unsigned char>(g.data[index]);
        }
        double& inv = inverse[raw];
        if (inv < 0)
            inv = 1 / (normalised(raw) + 0.007);
        return inv;
    }

    // The centre of voxel (x, y, z) (its index being known to lie in the cube).
    std::array<double, 3> centre(std::int64_t x, std::int64_t y, std::int64_t z) const
    {
        const double v[3] = {double(x) + 0.5, double(y) + 0.5, double(z) + 0.5};
        std::array<double, 3> c = g.origin;
        for (int a = 0; a < 3; ++a)
            for (int col = 0; col < 3; ++col)
                c[a] += g.direction[3 * col + a] * v[col];
        return c;
    }

    double heuristic(const std::array<double, 3>& c, double cost, double length,
                     bool start_side) const
    {
        double d2 = std::numeric_limits<double>::infinity();
        for (const auto& s : start_side ? end_centres : start_centres) {
            const double dx = c[0] - s[0], dy = c[1] - s[1], dz = c[2] - s[2];
            d2 = std::min(d2, dx * dx + dy * dy + dz * dz);
        }
        return std::sqrt(d2) / (length / cost + 0.007);
    }

    // A new record becomes its voxel's current one and goes into the heap.
    void add(const record& r, std::int8_t state, std::uint64_t x, std::uint64_t y, std::uint64_t z)
    {
        const auto i = static_cast<std::uint32_t>(recs.size());
        recs.push_back(r);
        states.push_back(state);
        map.set(x, y, z, i);
        heap.push(i, r.cost + r.estimate);
    }
    void add(const record& r, std::int8_t state)
    {
        add(r, state, r.voxel % g.row, r.voxel / g.row % g.height, r.voxel / g.row / g.height);
    }

    // Follows prev links from `from` until a marker; the voxels go to `out`.
    bool walk(std::int64_t from, std::vector<std::uint64_t>& out, std::int64_t& marker,
              const char* label) const
    {
        std::int64_t v = from;
        for (std::size_t steps = 0; v >= 0; ++steps) {
            print(label, v);
            const std::uint32_t r = map.get(static_cast<std::uint64_t>(v));
            if (r == voxel_map::none || steps > recs.size())
                return false;
            out.push_back(static_cast<std::uint64_t>(v));
            v = recs[r].prev;
        }
        print(label, v);
        marker = v;
        return true;
    }

    std::optional<voxel_path> assemble(const record& x, std::int8_t state) const
    {
        std::vector<std::uint64_t> a{x.voxel}, b;
        std::int64_t ma = 0, mb = 0;
        print("idxex0: ", x.voxel);
        if (!walk(x.prev, a, ma, "idxex0: ") || !walk(x.other, b, mb, "idxex1: "))
            return std::nullopt;
        if (state == met_end) {
            std::swap(a, b);
            std::swap(ma, mb);
        }
        voxel_path p;
        p.start_marker = ma;
        p.end_marker = mb;
        p.points.reserve(a.size() + b.size());
        auto put = [&](std::uint64_t v) {
            const auto c = g.centre(v);
            p.points.push_back(
                node_attr{{node_attr::double_to_ipos(c[0]), node_attr::double_to_ipos(c[1]),
                           node_attr::double_to_ipos(c[2])},
                          misc_attr{}});
        };
        for (auto it = a.rbegin(); it != a.rend(); ++it)
            put(*it);
        for (auto v : b)
            put(v);
        return p;
    }
};

} // namespace

std::optional<voxel_path> search_voxels(const cube_geometry& g, const std::array<double, 2>& window,
                                        const std::vector<seed>& start,
                                        const std::vector<seed>& end,
                                        const std::atomic<std::uint8_t>* cancel)
{
    searcher s(g, window);
    s.recs.reserve(1 << 16);
    s.states.reserve(1 << 16);
    for (const auto& sd : start)
        s.start_centres.push_back(g.centre(sd.voxel));
    for (const auto& sd : end)
        s.end_centres.push_back(g.centre(sd.voxel));
    for (int side = 0; side < 2; ++side) {
        const std::int8_t st = side == 0 ? open_start : open_end;
        for (const auto& sd : side == 0 ? start : end) {
            // A second seed in the same voxel replaces the first.
            if (const std::uint32_t r = s.map.get(sd.voxel); r != voxel_map::none)
                s.states[r] = dead;
            s.add({~static_cast<std::int64_t>(sd.tag), -1, sd.voxel, 0, 0, 0}, st);
        }
    }

    struct nbr {
        int dx, dy, dz;
        double step;
    };
    const nbr nbrs[6] = {{-1, 0, 0, g.step[0]}, {1, 0, 0, g.step[0]},  {0, -1, 0, g.step[1]},
                         {0, 1, 0, g.step[1]},  {0, 0, -1, g.step[2]}, {0, 0, 1, g.step[2]}};
    const auto row = static_cast<std::int64_t>(g.row);
    const std::int64_t plane = row * g.height;

    std::uint64_t expanded = 0;
    while (!s.heap.empty()) {
        const std::uint32_t ri = s.heap.pop();
        const std::int8_t state = s.states[ri];
        std::int8_t m;
        if (state == dead)
            continue;
        if (state == met_start || state == met_end)
            return s.assemble(s.recs[ri], state);
        if (state == open_start) {
            m = closed_start;
        } else if (state == open_end) {
            m = -closed_start;
        } else {
            std::fprintf(stderr, "WRONG state1 %hhd!\n", state);
            return std::nullopt;
        }
        ++expanded;
        if (expanded % 100 == 0) {
            if (cancel && cancel->load(std::memory_order_relaxed) != 0)
                return std::nullopt;
            if (expanded % 100000 == 0)
                print("compute: loop: ", expanded);
            if (expanded > max_expansions)
                return std::nullopt;
        }
        s.states[ri] = m;
        const record cur = s.recs[ri];
        const auto idx = static_cast<std::int64_t>(cur.voxel);
        const std::int64_t x = idx % row, y = (idx / row) % g.height, z = (idx / row) / g.height;
        const double inv_a = s.inverse_intensity(cur.voxel);
        const bool start_side = m < 0;
        for (const auto& n : nbrs) {
            if (static_cast<std::uint64_t>(x + n.dx) >= g.width ||
                static_cast<std::uint64_t>(y + n.dy) >= g.height ||
                static_cast<std::uint64_t>(z + n.dz) >= g.depth)
                continue;
            const auto q = static_cast<std::uint64_t>(idx + n.dx + n.dy * row + n.dz * plane);
            const std::uint64_t qx = x + n.dx, qy = y + n.dy, qz = z + n.dz;
            const std::uint32_t found = s.map.get(qx, qy, qz);
            // A closed voxel is never entered again: skipped before its voxel is read.
            if (found != voxel_map::none &&
                (s.states[found] == closed_start || s.states[found] == -closed_start))
                continue;
            const double c2 = (inv_a + s.inverse_intensity(q)) * n.step * 0.5 + cur.cost;
            const double l2 = cur.length + n.step;
            auto estimate = [&] {
                return s.heuristic(s.centre(std::int64_t(qx), std::int64_t(qy), std::int64_t(qz)),
                                   c2, l2, start_side);
            };
            if (found == voxel_map::none) {
                s.add({idx, -1, q, c2, l2, estimate()}, start_side ? open_start : open_end, qx, qy,
                      qz);
                continue;
            }
            const std::uint32_t oi = found;
            const record& old = s.recs[oi];
            const std::int8_t old_state = s.states[oi];
            const std::int8_t met = start_side ? met_start : met_end;
            record nr{};
            std::int8_t nstate;
            if (old_state == dead || old_state < -3 || old_state > 3) {
                std::fprintf(stderr, "WRONG state2 %hhd\n", old_state);
                return std::nullopt;
            }
            if (old_state == open_start || old_state == open_end) {
                if (m * old_state > 0) {
                    if (!(old.cost > c2))
                        continue;
                    nr = {idx, old.other, q, c2, l2, estimate()};
                    nstate = old_state;
                } else {
                    nr = {idx, old.prev, q, c2, l2, old.cost};
                    nstate = met;
                }
            } else if ((old_state < 0) == start_side) {
                if (!(old.cost > c2))
                    continue;
                nr = {idx, old.other, q, c2, l2, old.estimate};
                nstate = met;
            } else {
                if (!(old.estimate > c2))
                    continue;
                nr = {idx, old.prev, q, c2, l2, old.cost};
                nstate = met;
            }
            s.states[oi] = dead;
            s.add(nr, nstate, qx, qy, qz);
        }
    }
    return std::nullopt;
}

} // namespace vorn::fix::path_PRIV
