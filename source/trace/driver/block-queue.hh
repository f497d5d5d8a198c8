// The tracing robot's spatial rules: which catalog channels it works on, the block of 3 × 3 × 3
// cubes of the high-definition channel nearest to a world position, the candidate blocks a loose
// end proposes with their weights, and the queue that hands the candidates out.
#pragma once

#include "driver/block-index.hh"
#include "driver/block-key.hh"
#include "vorn/catalog.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorn::trace {

// Computes each entry's inverse direction and resolution, and picks the high-definition channel
// (the last cube series) and the down-sampled one (the first single file), both 1-based.
// Throws std::runtime_error "no inverse" and vorn::reported_error "no high-definition channel
// found" / "no down-sampled channel found".
std::pair<std::size_t, std::size_t> choose_channels(std::vector<cube_info>& catalog);

// As choose_channels, but the first cube series is the high-definition channel; the down-sampled
// one (the first single file, 0 when there is none) is needed only when need_ds is set.
std::pair<std::size_t, std::size_t> choose_first_channels(std::vector<cube_info>& catalog,
                                                          bool need_ds);

// The block geometry of the high-definition channel.
class block_grid {
public:
    explicit block_grid(const cube_info& hd) : _hd(hd) {}

    // The offset of the block whose centre is nearest to pos, clamped to the volume.
    block_key block_offset(const world_point& pos) const;
    // The world position of the block's centre voxel.
    world_point centre(const block_key& offset) const;
    const cube_info& channel() const { return _hd; }

private:
    cube_info _hd;
};

struct CubeSlot {
    // Sums of many weights: 64 bits, so that thousands of contributions cannot overflow.
    std::int64_t priority = 0;
    block_key offset{0, 0, 0}; // a free slot keeps the 1-based index of the next free one in [0]
    bool superseded = false;
    // 0 queued, 1 taken, 2 skipped, 3 traced without new nodes, 4 traced with new nodes
    int state = 0;
};

class block_queue {
public:
    // Queues the candidates around pos + dir (dir rescaled to length 50 when longer than 30).
    void add_neighbours(const block_grid& grid, const world_point& pos, world_point dir,
                        std::int64_t weight);
    // Adds w to the block's queued priority, or queues it; blocks taken earlier are ignored.
    void add(const block_key& key, std::int64_t w);

    // The queued slot with the largest key that accepts(slot) (set-aside slots go back); -1
    // when there is none. Superseded slots met on the way are freed.
    template <class Accept>
    std::int64_t select(Accept&& accepts)
    {
        std::vector<std::uint64_t> aside;
        std::int64_t chosen = -1;
        while (!_pq.empty()) {
            const std::uint64_t idx = pop();
            if (_store[idx].superseded) {
                release(idx);
                continue;
            }
            if (accepts(_store[idx])) {
                chosen = static_cast<std::int64_t>(idx);
                break;
            }
            aside.push_back(idx);
        }
        for (std::uint64_t idx : aside)
            push(idx);
        return chosen;
    }

    // Empties the queue: queued blocks are forgotten, taken ones keep their keys.
    void clear_queued();
    // Empties the queue and queues what fill() adds. While it runs nothing is in the heap, so
    // a block proposed again only grows its slot's priority (no superseded slots), and the heap
    // is built once at the end.
    template <class Fill>
    void rebuild(Fill&& fill)
    {
        clear_queued();
        _bulk = true;
        struct done {
            block_queue& q;
            ~done() { q.end_bulk(); }
        } d{*this};
        fill();
    }

    CubeSlot& slot(std::uint64_t idx) { return _store[idx]; }
    std::size_t queued() const { return _pq.size(); }

    // The heap order: ⌈ln(priority)⌉ × 10^10 + z.
    static std::uint64_t queue_key(const CubeSlot& s);

private:
    std::uint64_t take_slot();
    void release(std::uint64_t idx);
    void push(std::uint64_t idx);
    std::uint64_t pop();
    void end_bulk();

    std::vector<CubeSlot> _store;
    std::vector<std::uint64_t> _pq;
    block_index _index;
    std::uint64_t _pq_free = 0;
    bool _bulk = false;
};

} // namespace vorn::trace
