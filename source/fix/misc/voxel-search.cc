#include "fix/misc/detail/voxel-search.hh"

#include "vorn/print.hh"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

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

struct record {
    std::int64_t prev;
    std::int64_t other;
    std::uint64_t voxel;
    double cost;
    double length;
    double estimate;
    std::int8_t state;
};

// A binary heap of record indices keyed by cost + estimate.
class record_heap {
public:
    explicit record_heap(const std::vector<record>& recs) : _recs(recs) {}
    bool empty() const { return _h.empty(); }

    void push(std::uint32_t r)
    {
        _h.push_back(r);
        rise(_h.size() - 1);
    }

    // The hole left by the root descends to the bottom along the smaller child (the right one
    // on equal keys); the former last entry fills it and rises.
    std::uint32_t pop()
    {
        const std::uint32_t root = _h.front();
        const std::uint32_t last = _h.back();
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
            const std::size_t child = (r < n && key(_h[r]) <= key(_h[l])) ? r : l;
            _h[hole] = _h[child];
            hole = child;
        }
        _h[hole] = last;
        rise(hole);
        return root;
    }

private:
    double key(std::uint32_t r) const { return _recs[r].cost + _recs[r].estimate; }

    void rise(std::size_t i)
    {
        const std::uint32_t e = _h[i];
        const double k = key(e);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(key(_h[parent]) > k))
                break;
            _h[i] = _h[parent];
            i = parent;
        }
        _h[i] = e;
    }

    const std::vector<record>& _recs;
    std::vector<std::uint32_t> _h;
};

struct searcher {
    searcher(const cube_geometry& geom, const std::array<double, 2>& w) : g(geom), window(w) {}
    searcher(const searcher&) = delete;
    searcher& operator=(const searcher&) = delete;

    const cube_geometry& g;
    std::array<double, 2> window;
    std::vector<record> recs;
    std::unordered_map<std::uint64_t, std::uint32_t> map;
    record_heap heap{recs};
    std::vector<std::array<double, 3>> start_centres, end_centres;

    double value(std::uint64_t index) const
    {
        if (g.type == cube_type::u16) {
            std::uint16_t v;
            std::memcpy(&v, g.data + index * 2, 2);
            return v / 65535.0;
        }
        return static_cast<unsigned char>(g.data[index]) / 255.0;
    }

    double intensity(std::uint64_t index) const
    {
        const double v = value(index);
        const double lo = window[0], hi = window[1];
        if (v < lo)
            return 0;
        if (v > hi)
            return 255;
        if (hi == lo)
            return 127.5;
        return 255 * (v - lo) / (hi - lo);
    }

    double heuristic(std::uint64_t q, double cost, double length, bool start_side) const
    {
        const auto c = g.centre(q);
        double d = std::numeric_limits<double>::infinity();
        for (const auto& s : start_side ? end_centres : start_centres)
            d = std::min(d, std::hypot(c[0] - s[0], c[1] - s[1], c[2] - s[2]));
        return d / (length / cost + 0.007);
    }

    void add(const record& r)
    {
        const auto i = static_cast<std::uint32_t>(recs.size());
        recs.push_back(r);
        map[r.voxel] = i;
        heap.push(i);
    }

    // Follows prev links from `from` until a marker; the voxels go to `out`.
    bool walk(std::int64_t from, std::vector<std::uint64_t>& out, std::int64_t& marker,
              const char* label) const
    {
        std::int64_t v = from;
        for (std::size_t steps = 0; v >= 0; ++steps) {
            print(label, v);
            auto it = map.find(static_cast<std::uint64_t>(v));
            if (it == map.end() || steps > recs.size())
                return false;
            out.push_back(static_cast<std::uint64_t>(v));
            v = recs[it->second].prev;
        }
        print(label, v);
        marker = v;
        return true;
    }

    std::optional<voxel_path> assemble(const record& x) const
    {
        std::vector<std::uint64_t> a{x.voxel}, b;
        std::int64_t ma = 0, mb = 0;
        print("idxex0: ", x.voxel);
        if (!walk(x.prev, a, ma, "idxex0: ") || !walk(x.other, b, mb, "idxex1: "))
            return std::nullopt;
        if (x.state == met_end) {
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
    s.map.reserve(1 << 16);
    s.map.max_load_factor(1.0);
    for (const auto& sd : start)
        s.start_centres.push_back(g.centre(sd.voxel));
    for (const auto& sd : end)
        s.end_centres.push_back(g.centre(sd.voxel));
    for (int side = 0; side < 2; ++side) {
        const std::int8_t st = side == 0 ? open_start : open_end;
        for (const auto& sd : side == 0 ? start : end) {
            // A second seed in the same voxel replaces the first.
            if (auto it = s.map.find(sd.voxel); it != s.map.end())
                s.recs[it->second].state = dead;
            s.add({~static_cast<std::int64_t>(sd.tag), -1, sd.voxel, 0, 0, 0, st});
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
        const std::int8_t state = s.recs[ri].state;
        std::int8_t m;
        if (state == dead)
            continue;
        if (state == met_start || state == met_end)
            return s.assemble(s.recs[ri]);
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
        s.recs[ri].state = m;
        const record cur = s.recs[ri];
        const auto idx = static_cast<std::int64_t>(cur.voxel);
        const std::int64_t x = idx % row, y = (idx / row) % g.height, z = (idx / row) / g.height;
        const double a = s.intensity(cur.voxel);
        const bool start_side = m < 0;
        for (const auto& n : nbrs) {
            if (static_cast<std::uint64_t>(x + n.dx) >= g.width ||
                static_cast<std::uint64_t>(y + n.dy) >= g.height ||
                static_cast<std::uint64_t>(z + n.dz) >= g.depth)
                continue;
            const auto q = static_cast<std::uint64_t>(idx + n.dx + n.dy * row + n.dz * plane);
            const double b = s.intensity(q);
            const double c2 = (1 / (a + 0.007) + 1 / (b + 0.007)) * n.step * 0.5 + cur.cost;
            const double l2 = cur.length + n.step;
            auto it = s.map.find(q);
            if (it == s.map.end()) {
                s.add({idx, -1, q, c2, l2, s.heuristic(q, c2, l2, start_side),
                       start_side ? open_start : open_end});
                continue;
            }
            const std::uint32_t oi = it->second;
            const record old = s.recs[oi];
            const std::int8_t met = start_side ? met_start : met_end;
            record nr{};
            if (old.state == dead || old.state < -3 || old.state > 3) {
                std::fprintf(stderr, "WRONG state2 %hhd\n", old.state);
                return std::nullopt;
            }
            if (old.state == closed_start || old.state == -closed_start)
                continue;
            if (old.state == open_start || old.state == open_end) {
                if (m * old.state > 0) {
                    if (!(old.cost > c2))
                        continue;
                    nr = {idx, old.other, q, c2, l2, s.heuristic(q, c2, l2, start_side), old.state};
                } else {
                    nr = {idx, old.prev, q, c2, l2, old.cost, met};
                }
            } else if ((old.state < 0) == start_side) {
                if (!(old.cost > c2))
                    continue;
                nr = {idx, old.other, q, c2, l2, old.estimate, met};
            } else {
                if (!(old.estimate > c2))
                    continue;
                nr = {idx, old.prev, q, c2, l2, old.cost, met};
            }
            s.recs[oi].state = dead;
            s.add(nr);
        }
    }
    return std::nullopt;
}

} // namespace vorn::fix::path_PRIV
