/*
 * Turns world positions into candidate blocks and keeps those blocks ordered by priority. The
 * channel choice fills in each catalog entry's inverse direction, which block_grid then needs to
 * map a position to a block offset; add_neighbours passes the blocks around a loose end through
 * add into the queue. The heap _pq holds indices into _store, and _index leads from a block's key
 * to its current slot, so a change to one of the three must keep the other two in step.
 */
#include "driver/block-queue.hh"

#include "vorn/cli.hh"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn::trace {

namespace {

// Entries that are not picked are prepared too, so a single matrix without an inverse refuses the
// whole catalog. Numbering from 1 leaves 0 for "none yet": a series, a single file and another
// series give {3, 2} with last_hd and {1, 2} without.
std::pair<std::size_t, std::size_t> pick_channels(std::vector<cube_info>& catalog, bool last_hd,
                                                  bool need_ds)
{
    std::size_t hd = 0, ds = 0;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        cube_info& e = catalog[i];
        if (!e.xform.update_direction_inv())
            throw std::runtime_error("no inverse");
        e.xform.update_resolution();
        if (e.is_pattern && (last_hd || hd == 0))
            hd = i + 1;
        else if (!e.is_pattern && ds == 0)
            ds = i + 1;
    }
    if (hd == 0)
        throw reported_error("no high-definition channel found");
    if (ds == 0 && need_ds)
        throw reported_error("no down-sampled channel found");
    return {hd, ds};
}

} // namespace

std::pair<std::size_t, std::size_t> choose_channels(std::vector<cube_info>& catalog)
{
    return pick_channels(catalog, true, true);
}

std::pair<std::size_t, std::size_t> choose_first_channels(std::vector<cube_info>& catalog,
                                                          bool need_ds)
{
    return pick_channels(catalog, false, need_ds);
}

block_key block_grid::block_offset(const world_point& pos) const
{
    const auto& x = _hd.xform;
    const double d[3] = {pos[0] - x.origin[0], pos[1] - x.origin[1], pos[2] - x.origin[2]};
    block_key out{};
    for (int a = 0; a < 3; ++a) {
        double v = 0;
        for (int j = 0; j < 3; ++j)
            v += x.direction_inv[3 * j + a] * d[j];
        const std::uint32_t c = _hd.cube_sizes[a];
        const std::uint32_t n = _hd.sizes[a];
        // An axis without a size keeps offset 0, since going on would divide by zero or wrap n -
        // 1.
        if (c == 0 || n == 0)
            continue;
        // The nearest cube index to v / c − 1.5, ties away from zero; computed in 64 bits so
        // that far positions clamp instead of wrapping.
        const double k = std::round((2 * v / c - 3) * 0.5);
        // With cubes of 64, v = 200 gives k = round(1.625) = 2 and o = 128, whose centre 224 is
        // nearer than 160. Past the end the last cube's start is taken: n = 1000 gives 999 - 999 %
        // 64 = 960.
        const double o = std::clamp(k * c, -1e18, 1e18);
        if (o < 0)
            out[a] = 0;
        else if (o >= n)
            out[a] = (n - 1) - ((n - 1) % c);
        else
            out[a] = static_cast<std::uint32_t>(o);
    }
    return out;
}

world_point block_grid::centre(const block_key& offset) const
{
    const auto& x = _hd.xform;
    double v[3];
    for (int a = 0; a < 3; ++a)
        v[a] = static_cast<double>(offset[a] + 3 * _hd.cube_sizes[a] / 2);
    world_point p{};
    for (int i = 0; i < 3; ++i)
        p[i] = x.origin[i] + x.direction[i] * v[0] + x.direction[i + 3] * v[1] +
               x.direction[i + 6] * v[2];
    return p;
}

std::uint64_t block_queue::queue_key(const CubeSlot& s)
{
    // Priority 20 has ln 2.996, so class 3, and with z = 128 the key is 30000000128. A 32-bit z
    // stays below 10^10 and cannot spill into the class. Priorities of 1 or less, where the
    // logarithm is zero, negative or undefined, fall into class 0.
    const double cls = std::ceil(std::log(static_cast<double>(s.priority)));
    const auto c = cls > 0 ? static_cast<std::uint64_t>(cls) : 0;
    return c * 10'000'000'000ULL + s.offset[2];
}

std::uint64_t block_queue::take_slot()
{
    if (_pq_free != 0) {
        const std::uint64_t idx = _pq_free - 1;
        // The link to the next free slot sits in offset[0], so it must be read before the slot is
        // reset.
        _pq_free = _store[idx].offset[0];
        _store[idx] = {};
        return idx;
    }
    _store.emplace_back();
    return _store.size() - 1;
}

void block_queue::release(std::uint64_t idx)
{
    _store[idx] = {};
    _store[idx].offset[0] = static_cast<std::uint32_t>(_pq_free);
    _pq_free = idx + 1;
}

void block_queue::push(std::uint64_t idx)
{
    _pq.push_back(idx);
    // In bulk mode the index is only appended; _pq is no heap again until end_bulk orders it.
    if (_bulk)
        return;
    std::push_heap(_pq.begin(), _pq.end(), [this](std::uint64_t a, std::uint64_t b) {
        return queue_key(_store[a]) < queue_key(_store[b]);
    });
}

void block_queue::end_bulk()
{
    _bulk = false;
    std::make_heap(_pq.begin(), _pq.end(), [this](std::uint64_t a, std::uint64_t b) {
        return queue_key(_store[a]) < queue_key(_store[b]);
    });
}

std::uint64_t block_queue::pop()
{
    std::pop_heap(_pq.begin(), _pq.end(), [this](std::uint64_t a, std::uint64_t b) {
        return queue_key(_store[a]) < queue_key(_store[b]);
    });
    const std::uint64_t idx = _pq.back();
    _pq.pop_back();
    return idx;
}

void block_queue::add(const block_key& key, std::int64_t w)
{
    std::uint32_t* at = _index.find(key);
    std::int64_t prio = w;
    if (at) {
        CubeSlot& old = _store[*at];
        if (old.state != 0)
            return;
        // Outside bulk mode a priority may not change in place, because the heap is ordered by it.
        // Raising 20 by 5 moves the class from 3 to 4, so a new slot with 25 is pushed and the old
        // one stays behind, marked.
        if (_bulk) {
            old.priority += w;
            return;
        }
        old.superseded = true;
        prio += old.priority;
    }
    // This can grow _store and leave old dangling, which is why the old priority is already in
    // prio; at points into _index and stays valid.
    const std::uint64_t idx = take_slot();
    _store[idx].priority = prio;
    _store[idx].offset = key;
    if (at)
        *at = block_index::slot_number(idx);
    else
        _index.insert(key, idx);
    push(idx);
}

void block_queue::add_neighbours(const block_grid& grid, const world_point& pos, world_point dir,
                                 std::int64_t weight)
{
    const double len2 = dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2];
    if (len2 > 900) {
        const double f = 50 / std::sqrt(len2);
        for (double& d : dir)
            d *= f;
    }
    const block_key u = grid.block_offset({pos[0] + dir[0], pos[1] + dir[1], pos[2] + dir[2]});
    const cube_info& hd = grid.channel();
    std::uint32_t coord[3][3];
    const int axis_weight[3] = {1, 2, 1};
    for (int a = 0; a < 3; ++a) {
        const std::uint32_t c = hd.cube_sizes[a];
        // At a face the missing neighbour is replaced by the block's own coordinate, so the same
        // key can be added more than once and its weights sum.
        coord[a][0] = u[a] >= c ? u[a] - c : u[a];
        coord[a][1] = u[a];
        coord[a][2] = u[a] + c < hd.sizes[a] ? u[a] + c : u[a];
    }
    // A combination's key is the block nearest to its centre, which is the combination itself:
    // every coordinate is a cube offset inside the volume, and its centre lies 1.5 cubes in, far
    // from any rounding tie. So only the parity is tested (a combination with an odd cube index
    // is dropped) and no position is mapped to world and back.
    bool even[3][3];
    // From cube index 2 only the middle survives (1 and 3 are odd), from index 3 only the two
    // sides. Kept blocks thus start two cubes apart and, being three wide, overlap by one.
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c)
            even[a][c] = hd.cube_sizes[a] != 0 && (coord[a][c] / hd.cube_sizes[a]) % 2 == 0;
    for (int i = 0; i < 3; ++i) {
        if (!even[0][i])
            continue;
        for (int j = 0; j < 3; ++j) {
            if (!even[1][j])
                continue;
            for (int k = 0; k < 3; ++k)
                if (even[2][k])
                    add({coord[0][i], coord[1][j], coord[2][k]},
                        weight * (axis_weight[i] + axis_weight[j] + axis_weight[k]));
        }
    }
}

void block_queue::clear_queued()
{
    for (std::uint64_t idx : _pq) {
        // A superseded slot shares its key with a newer one that may already be taken; erasing the
        // key here would let that block be queued again.
        if (!_store[idx].superseded)
            _index.erase(_store[idx].offset);
        release(idx);
    }
    _pq.clear();
}

} // namespace vorn::trace
