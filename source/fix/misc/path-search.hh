// The putative path between the current and the target position: a chain of new nodes through
// the image cube (or a straight line) and the existing nodes its two ends attach to, as an
// add_edge_ delta. Computed on a thread pool, cancelled through the request's cancel byte.
#pragma once

#include "fix/misc/position.hh"
#include "vorn/catalog.hh"
#include "vorn/cube.hh"
#include "vorn/delta.hh"
#include "vorn/edge-model.hh"
#include "vorn/future.hh"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace vorn::fix {

using path_delta = delta<delta_type::add_edge_>;

// One Connect request. A new request cancels the previous one; its attempt number counts how
// often in a row the same two positions were asked for, and picks the strategy.
struct ConnectSt {
    std::atomic<std::uint8_t> cancel{0};
    Position start;
    Position end;
    std::uint32_t attempt{};
};

// The record of the next request: sets the previous request's cancel byte (so that a search
// still running stops), and counts the attempt up from the previous one when both positions are
// equal to its positions in every field, else starts at 0.
std::shared_ptr<ConnectSt> next_connect(const std::shared_ptr<ConnectSt>& previous,
                                        const Position& start, const Position& end);

// What find_path works on; read only.
struct PathSearch {
    edge_model* model{};
    Position start;
    Position end;
    std::uint32_t attempt{}; // strategy = attempt mod 3: 0 edge-anchored, 1 position-anchored,
                             // 2 straight line
    const std::atomic<std::uint8_t>* cancel{};
    vorn::cube cube;                       // the active channel's loaded block
    const affine_xform* xform{};           // the channel's transform; resolution = voxel sizes
    std::array<std::uint32_t, 3> offset{}; // the cube's first voxel in the channel's volume
    std::array<double, 2> window{0, 1};    // intensity window, fractions of the type's full scale
};

// The path for a request, or the empty delta (no ends, no nodes) when none was produced. Every
// node carries the examined mark. Takes the model's read lock only to read the edges of the two
// positions, never during the voxel search. Throws what the lock throws (std::system_error) and
// std::bad_alloc.
path_delta find_path(const PathSearch& job);

// find_path as a job on ex (a thread pool's executor). The job holds the request, whose cancel
// byte it reads, and every exception of the search goes into the future.
template <class Executor>
future<path_delta> post_find_path(const Executor& ex, std::shared_ptr<ConnectSt> st, PathSearch job)
{
    job.cancel = &st->cancel;
    return post_job<path_delta>(
        ex, [st = std::move(st), job = std::move(job)]() { return find_path(job); });
}

} // namespace vorn::fix
