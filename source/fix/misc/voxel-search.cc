#include "fix/misc/detail/voxel-search.hh"

#include "vorn/print.hh"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <type_traits>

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

// A visit of a voxel, one cache line: popping it or looking at it from a neighbour touches
// nothing else of the record array.
struct alignas(64) record {
    std::int64_t prev;
    std::int64_t other;
    std::uint64_t voxel;
    double cost;
    double length;
    double estimate;
    std::array<std::uint32_t, 3> xyz; // the voxel's coordinates
    std::int8_t state;
};

// Memory for the search's large tables in chunks of 2 MiB. From the second chunk on they are
// aligned so that the kernel may back each with one huge page: a long search reads its records
// and cells in no order, and with small pages nearly every such read would also miss the TLB.
// The first chunk is an ordinary allocation with the alignment its elements need, which the
// allocator hands out again to the next search, so a short search neither maps nor clears
// fresh memory.
class chunk_list {
public:
    static constexpr std::size_t bytes = std::size_t{2} << 20;

    void* add(std::size_t align)
    {
        const bool huge = !_chunks.empty();
        void* p = std::aligned_alloc(huge ? bytes : align, bytes);
        if (!p)
            throw std::bad_alloc();
        if (huge)
            ::madvise(p, bytes, MADV_HUGEPAGE); // a hint; without huge pages nothing changes
        _chunks.emplace_back(p);
        return p;
    }

private:
    struct release {
        void operator()(void* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<void, release>> _chunks;
};

// The records in chunks that never move: the array grows without copying, and a reference to a
// record stays valid while records are appended.
class record_array {
public:
    std::uint32_t size() const { return _size; }
    record& operator[](std::uint32_t i) { return _index[i >> shift][i & mask]; }
    const record& operator[](std::uint32_t i) const { return _index[i >> shift][i & mask]; }

    std::uint32_t push(const record& r)
    {
        if ((_size >> shift) == _index.size())
            _index.push_back(static_cast<record*>(_chunks.add(alignof(record))));
        (*this)[_size] = r;
        return _size++;
    }

private:
    static constexpr std::uint32_t per_chunk = chunk_list::bytes / sizeof(record);
    static_assert((per_chunk & (per_chunk - 1)) == 0);
    static constexpr unsigned shift = std::countr_zero(per_chunk);
    static constexpr std::uint32_t mask = per_chunk - 1;
    chunk_list _chunks;
    std::vector<record*> _index;
    std::uint32_t _size = 0;
};

// A binary heap of record indices keyed by cost + estimate. A record's key never changes once
// it is pushed, so each entry carries it. The entries are counted from 1 in a buffer aligned to
// the cache line, so that the two children of an entry always share a line, and its four
// grandchildren fill one: the descent of a pop fetches the line it needs next while it compares.
class record_heap {
public:
    record_heap() { grow(1024); }
    record_heap(const record_heap&) = delete;
    record_heap& operator=(const record_heap&) = delete;

    bool empty() const { return _n == 0; }
    // The record on top (the heap must not be empty).
    std::uint32_t top() const { return _h[1].rec; }

    void push(std::uint32_t r, double key)
    {
        if (_n + 1 == _cap)
            grow(2 * _cap);
        _h[++_n] = {key, r};
        rise(_n);
    }

    // The hole left by the root descends to the bottom along the smaller child (the right one
    // on equal keys); the former last entry fills it and rises.
    std::uint32_t pop()
    {
        entry* const h = _h.get();
        const std::uint32_t root = h[1].rec;
        const entry last = h[_n];
        const std::size_t n = --_n;
        if (n == 0)
            return root;
        std::size_t hole = 1;
        for (;;) {
            const std::size_t l = 2 * hole;
            if (l > n)
                break;
            __builtin_prefetch(h + 4 * hole);
            const std::size_t r = l + 1;
            const std::size_t child = (r <= n && h[r].key <= h[l].key) ? r : l;
            h[hole] = h[child];
            hole = child;
        }
        h[hole] = last;
        rise(hole);
        return root;
    }

private:
    struct entry {
        double key;
        std::uint32_t rec;
    };
    struct release {
        void operator()(entry* p) const { std::free(p); }
    };

    void rise(std::size_t i)
    {
        entry* const h = _h.get();
        const entry e = h[i];
        while (i > 1) {
            const std::size_t parent = i / 2;
            if (!(h[parent].key > e.key))
                break;
            h[i] = h[parent];
            i = parent;
        }
        h[i] = e;
    }

    void grow(std::size_t cap)
    {
        auto* p = static_cast<entry*>(std::aligned_alloc(64, cap * sizeof(entry)));
        if (!p)
            throw std::bad_alloc();
        if (_h)
            std::memcpy(p, _h.get(), (_n + 1) * sizeof(entry));
        _h.reset(p);
        _cap = cap;
    }

    std::unique_ptr<entry[], release> _h;
    std::size_t _n = 0;   // entries 1 ... _n are the heap
    std::size_t _cap = 0; // entries the buffer holds, the unused entry 0 included
};

// What the search keeps per voxel: the index of the voxel's current record (none, or with the
// closed bit set once that record is expanded) and the voxel's raw value.
struct cell {
    std::uint32_t rec;
    std::uint16_t raw;
};

// Voxel -> cell. The cells are kept in blocks of 8 x 8 x 8, one page each, found through a
// directory over the whole cube; a block copies its voxels from the cube when it is first looked
// at, so that the search reads the cube in short rows, once, and the neighbours of a voxel lie
// mostly in its own block.
class voxel_map {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};
    static constexpr std::uint32_t closed = std::uint32_t{1} << 31;

    explicit voxel_map(const cube_geometry& g)
        : _g(g), _bx((std::uint64_t{g.width} + 7) / 8), _by((std::uint64_t{g.height} + 7) / 8),
          _dir(static_cast<block**>(
              std::calloc(_bx * _by * ((std::uint64_t{g.depth} + 7) / 8), sizeof(block*))))
    {
        if (!_dir)
            throw std::bad_alloc();
    }

    // The cell of voxel (x, y, z) of the cube, its block made when it is new.
    cell& at(std::uint64_t x, std::uint64_t y, std::uint64_t z)
    {
        block*& b = _dir[(x >> 3) + ((y >> 3) + (z >> 3) * _by) * _bx];
        if (!b)
            b = make_block(x & ~std::uint64_t{7}, y & ~std::uint64_t{7}, z & ~std::uint64_t{7});
        return b->cells[(x & 7) + (y & 7) * 8 + (z & 7) * 64];
    }

    // Asks for the cache lines of the cells of voxel (x, y, z) and of its neighbours along y and
    // z in the same block, when the block exists.
    void prefetch(const std::array<std::uint32_t, 3>& v) const
    {
        const std::uint64_t x = v[0], y = v[1], z = v[2];
        const block* b = _dir[(x >> 3) + ((y >> 3) + (z >> 3) * _by) * _bx];
        if (!b)
            return;
        const cell* c = &b->cells[(x & 7) + (y & 7) * 8 + (z & 7) * 64];
        __builtin_prefetch(c);
        if ((y & 7) != 0)
            __builtin_prefetch(c - 8);
        if ((y & 7) != 7)
            __builtin_prefetch(c + 8);
        if ((z & 7) != 0)
            __builtin_prefetch(c - 64);
        if ((z & 7) != 7)
            __builtin_prefetch(c + 64);
    }

    // The current record of a voxel index, or none when the voxel has none (or lies outside).
    std::uint32_t get(std::uint64_t index) const
    {
        const std::uint64_t x = index % _g.row, y = index / _g.row % _g.height,
                            z = index / _g.row / _g.height;
        if (x >= _g.width || z >= _g.depth)
            return none;
        const block* b = _dir[(x >> 3) + ((y >> 3) + (z >> 3) * _by) * _bx];
        if (!b)
            return none;
        const std::uint32_t r = b->cells[(x & 7) + (y & 7) * 8 + (z & 7) * 64].rec;
        return r == none ? none : r & ~closed;
    }

private:
    struct alignas(4096) block {
        cell cells[512];
    };
    struct free_dir {
        void operator()(block** p) const { std::free(p); }
    };

    block* make_block(std::uint64_t x0, std::uint64_t y0, std::uint64_t z0)
    {
        if (_used == blocks_per_chunk) {
            _chunk = static_cast<block*>(_chunks.add(alignof(block)));
            _used = 0;
        }
        block* b = &_chunk[_used++];
        for (cell& c : b->cells)
            c = {none, 0};
        const std::uint64_t nx = std::min<std::uint64_t>(8, _g.width - x0),
                            ny = std::min<std::uint64_t>(8, _g.height - y0),
                            nz = std::min<std::uint64_t>(8, _g.depth - z0);
        const bool wide = _g.type == cube_type::u16;
        for (std::uint64_t z = 0; z < nz; ++z)
            for (std::uint64_t y = 0; y < ny; ++y) {
                const std::uint64_t first = x0 + (y0 + y + (z0 + z) * _g.height) * _g.row;
                cell* out = &b->cells[y * 8 + z * 64];
                if (wide) {
                    const char* in = _g.data + 2 * first;
                    for (std::uint64_t x = 0; x < nx; ++x) {
                        std::uint16_t v;
                        std::memcpy(&v, in + 2 * x, 2);
                        out[x].raw = v;
                    }
                } else {
                    const auto* in = reinterpret_cast<const unsigned char*>(_g.data + first);
                    for (std::uint64_t x = 0; x < nx; ++x)
                        out[x].raw = in[x];
                }
            }
        return b;
    }

    static constexpr std::size_t blocks_per_chunk = chunk_list::bytes / sizeof(block);

    const cube_geometry& _g;
    std::uint64_t _bx, _by;
    std::unique_ptr<block*[], free_dir> _dir;
    chunk_list _chunks;
    block* _chunk = nullptr;
    std::size_t _used = blocks_per_chunk;
};

struct searcher {
    searcher(const cube_geometry& geom, const std::array<double, 2>& w)
        : g(geom), window(w), map(geom), inverse(geom.type == cube_type::u16 ? 65536 : 256, -1.0)
    {
    }
    searcher(const searcher&) = delete;
    searcher& operator=(const searcher&) = delete;

    const cube_geometry& g;
    std::array<double, 2> window;
    record_array recs;
    voxel_map map;
    record_heap heap;
    std::vector<std::array<double, 3>> start_centres, end_centres;

    // The step cost factor 1 / (normalised intensity + 0.007) of a raw voxel value, computed
    // once per value and search (negative: not yet computed).
    std::vector<double> inverse;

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

    double inverse_intensity(unsigned raw)
    {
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

    // A new record becomes its voxel's current one (in the voxel's cell) and goes into the heap.
    void add(const record& r, cell& c)
    {
        c.rec = recs.push(r);
        heap.push(c.rec, r.cost + r.estimate);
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
    for (const auto& sd : start)
        s.start_centres.push_back(g.centre(sd.voxel));
    for (const auto& sd : end)
        s.end_centres.push_back(g.centre(sd.voxel));
    const auto row = static_cast<std::int64_t>(g.row);
    const std::int64_t plane = row * g.height;
    for (int side = 0; side < 2; ++side) {
        const std::int8_t st = side == 0 ? open_start : open_end;
        for (const auto& sd : side == 0 ? start : end) {
            const auto idx = static_cast<std::int64_t>(sd.voxel);
            const std::array<std::uint32_t, 3> xyz{std::uint32_t(idx % row),
                                                   std::uint32_t((idx / row) % g.height),
                                                   std::uint32_t((idx / row) / g.height)};
            cell& c = s.map.at(xyz[0], xyz[1], xyz[2]);
            // A second seed in the same voxel replaces the first.
            if (c.rec != voxel_map::none)
                s.recs[c.rec].state = dead;
            s.add({~static_cast<std::int64_t>(sd.tag), -1, sd.voxel, 0, 0, 0, xyz, st}, c);
        }
    }

    const std::array<std::uint32_t, 3> size{g.width, g.height, g.depth};
    const std::array<std::int64_t, 3> stride{1, row, plane};

    std::uint64_t expanded = 0;
    while (!s.heap.empty()) {
        // The cells the record on top will look at are fetched while the heap is reordered.
        s.map.prefetch(s.recs[s.heap.top()].xyz);
        const std::uint32_t ri = s.heap.pop();
        // The next record to pop is most often the one now on top: it is fetched while this
        // one is expanded.
        if (!s.heap.empty())
            __builtin_prefetch(&s.recs[s.heap.top()]);
        record& popped = s.recs[ri];
        const std::int8_t state = popped.state;
        std::int8_t m;
        if (state == dead)
            continue;
        if (state == met_start || state == met_end)
            return s.assemble(popped, state);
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
        popped.state = m;
        const std::int64_t idx = static_cast<std::int64_t>(popped.voxel);
        const double cost = popped.cost, length = popped.length;
        const std::array<std::uint32_t, 3> at = popped.xyz;
        cell& here = s.map.at(at[0], at[1], at[2]);
        here.rec |= voxel_map::closed;
        const double inv_a = s.inverse_intensity(here.raw);
        const bool start_side = m < 0;
        const std::int8_t met = start_side ? met_start : met_end;

        // Neighbour k (-x, +x, -y, +y, -z, +z): only its own axis can leave the cube, and it lies
        // in the same block of cells unless that axis crosses a multiple of 8. False after a
        // consistency failure.
        auto visit = [&]<int k>(std::integral_constant<int, k>) -> bool {
            constexpr int axis = k / 2;
            constexpr bool up = k % 2 == 1;
            constexpr int in_block = (up ? 1 : -1) * (axis == 0 ? 1 : axis == 1 ? 8 : 64);
            const std::uint32_t c = at[axis];
            if (up ? c + 1 >= size[axis] : c == 0)
                return true;
            std::array<std::uint32_t, 3> qxyz = at;
            qxyz[axis] = up ? c + 1 : c - 1;
            const auto q = static_cast<std::uint64_t>(up ? idx + stride[axis] : idx - stride[axis]);
            cell& qc =
                (c & 7) != (up ? 7u : 0u) ? (&here)[in_block] : s.map.at(qxyz[0], qxyz[1], qxyz[2]);
            // A closed voxel is never entered again: skipped before its value is used.
            if (qc.rec != voxel_map::none && (qc.rec & voxel_map::closed))
                return true;
            const double step = g.step[axis];
            const double c2 = (inv_a + s.inverse_intensity(qc.raw)) * step * 0.5 + cost;
            const double l2 = length + step;
            auto estimate = [&] {
                return s.heuristic(s.centre(qxyz[0], qxyz[1], qxyz[2]), c2, l2, start_side);
            };
            if (qc.rec == voxel_map::none) {
                s.add({idx, -1, q, c2, l2, estimate(), qxyz, start_side ? open_start : open_end},
                      qc);
                return true;
            }
            record& old = s.recs[qc.rec];
            const std::int8_t old_state = old.state;
            record nr{};
            if (old_state == dead || old_state < -3 || old_state > 3) {
                std::fprintf(stderr, "WRONG state2 %hhd\n", old_state);
                return false;
            }
            if (old_state == open_start || old_state == open_end) {
                if (m * old_state > 0) {
                    if (!(old.cost > c2))
                        return true;
                    nr = {idx, old.other, q, c2, l2, estimate(), qxyz, old_state};
                } else {
                    nr = {idx, old.prev, q, c2, l2, old.cost, qxyz, met};
                }
            } else if ((old_state < 0) == start_side) {
                if (!(old.cost > c2))
                    return true;
                nr = {idx, old.other, q, c2, l2, old.estimate, qxyz, met};
            } else {
                if (!(old.estimate > c2))
                    return true;
                nr = {idx, old.prev, q, c2, l2, old.cost, qxyz, met};
            }
            old.state = dead;
            s.add(nr, qc);
            return true;
        };
        if (!visit(std::integral_constant<int, 0>{}) || !visit(std::integral_constant<int, 1>{}) ||
            !visit(std::integral_constant<int, 2>{}) || !visit(std::integral_constant<int, 3>{}) ||
            !visit(std::integral_constant<int, 4>{}) || !visit(std::integral_constant<int, 5>{}))
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace vorn::fix::path_PRIV
