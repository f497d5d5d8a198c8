/*
 * Turns a pair of positions into a chain of new nodes plus the existing nodes its two ends link
 * to. find_path picks one strategy by attempt number. The voxel strategies collect seeds for each
 * side, search the cube without the model lock, then lock again and translate the markers of the
 * found path into links through attach_place. The straight line skips the cube and spaces nodes
 * evenly between the two coordinates. A strategy that fails yields an empty delta and does not
 * fall through to the next one; asking again for the same positions does that.
 */
#include "fix/misc/path-search.hh"

#include "fix/misc/detail/path-ends.hh"
#include "fix/misc/simplify-path.hh"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vorn::fix {

std::shared_ptr<ConnectSt> next_connect(const std::shared_ptr<ConnectSt>& previous,
                                        const Position& start, const Position& end)
{
    auto st = std::make_shared<ConnectSt>();
    st->start = start;
    st->end = end;
    if (previous) {
        // The previous request is cancelled even when the positions are the same, since the repeat
        // runs a different strategy and replaces its result.
        previous->cancel.exchange(1);
        if (previous->start == start && previous->end == end)
            st->attempt = previous->attempt + 1;
    }
    return st;
}

namespace {

// The edge of a position as the model holds it now; null when a publication removed it.
const edge_model::edge_info* edge_of(const edge_model& m, const Position& p)
{
    auto it = m._edges.find(p.edge);
    return it == m._edges.end() ? nullptr : &it->second;
}

std::array<double, 3> coords(const Position& p)
{
    return {node_attr::ipos_to_double(p.x), node_attr::ipos_to_double(p.y),
            node_attr::ipos_to_double(p.z)};
}

} // namespace

namespace path_PRIV {

// Marker -1 stands for the position itself, lower markers for node -marker - 2 of its edge, so -7
// is nodes[5]. A position with a fraction links to both neighbours: index 704 is 5 * 128 + 64 and
// gives nodes 5 and 6. No value means the edge is gone or too short; a free point gives the link
// {0, 0}, which is a valid result.
std::optional<link_id> attach_place(const edge_model& m, const Position& p, std::int64_t marker)
{
    vorn_assert(marker < 0);
    if (marker == -1) {
        if (p.edge == 0)
            return link_id{p.index, 0};
        const auto* e = edge_of(m, p);
        const std::size_t k = p.index >> 7;
        const bool frac = (p.index & 0x7F) != 0;
        if (!e || k + (frac ? 1 : 0) >= e->nodes.size())
            return std::nullopt;
        return link_id{e->nodes[k], frac ? e->nodes[k + 1] : 0};
    }
    vorn_assert(p.edge != 0);
    const auto* e = edge_of(m, p);
    const auto k = static_cast<std::size_t>(-marker - 2);
    if (!e || k >= e->nodes.size())
        return std::nullopt;
    return link_id{e->nodes[k], 0};
}

// No value means the edge is gone, while an empty list means that nothing falls inside the cube.
// Edge seeds reach five points to either side, so k = 7 tries points 2 to 12 and k = 2 starts at
// 0. They carry j + 1, which leaves 0 for a seed at the position itself.
std::optional<std::vector<seed>> side_seeds(const edge_model& m, const cube_geometry& g,
                                            const Position& p, bool on_edges)
{
    std::vector<seed> out;
    if (on_edges && p.edge != 0) {
        const auto* e = edge_of(m, p);
        if (!e)
            return std::nullopt;
        const std::int64_t k = p.index >> 7;
        const std::int64_t lo = std::max<std::int64_t>(k, 5) - 5;
        const std::int64_t hi = std::min<std::int64_t>(k + 5, std::int64_t(e->points.size()) - 1);
        for (std::int64_t j = lo; j <= hi; ++j)
            if (auto v = g.voxel_of(e->points[j]); v != no_voxel)
                out.push_back({v, static_cast<std::uint32_t>(j + 1)});
    } else if (auto v = g.voxel_of(coords(p)); v != no_voxel) {
        out.push_back({v, 0});
    }
    return out;
}

} // namespace path_PRIV

namespace {

using namespace path_PRIV;

constexpr long max_line_segments = 1L << 20;

path_delta straight_line(const PathSearch& job)
{
    edge_model::reader lock(*job.model);
    auto left = attach_place(*job.model, job.start, -1);
    auto right = attach_place(*job.model, job.end, -1);
    if (!left || !right)
        return {};
    const auto a = coords(job.start), b = coords(job.end);
    const double d = std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    if (!std::isfinite(d))
        return {};
    // Adding 0.6 before rounding keeps n at 1 or more, so the division by n below holds even for
    // equal positions, and keeps segments under 1.6 um until the cap applies. A distance of 8 um
    // gives 5.6, so 6 segments and 7 nodes.
    const long n = std::min(std::lround(d / 1.6 + 0.6), max_line_segments);
    path_delta out{*left, *right, {}};
    out.nodes.reserve(n + 1);
    for (long i = 0; i <= n; ++i) {
        node_attr na{};
        for (int c = 0; c < 3; ++c)
            na.ipos[c] = node_attr::double_to_ipos((i * b[c] + (n - i) * a[c]) / n);
        na.misc = misc_attr{misc_attr::proofread_bit};
        out.nodes.push_back(na);
    }
    return out;
}

path_delta voxel_search(const PathSearch& job, bool on_edges)
{
    if (!job.cube || !job.xform)
        return {};
    const cube_type type = job.cube.view().type();
    if (type != cube_type::u8 && type != cube_type::u16)
        return {};
    const cube_geometry g(job.cube, *job.xform, job.offset);
    std::optional<std::vector<seed>> start, end;
    if (on_edges) {
        edge_model::reader lock(*job.model);
        start = side_seeds(*job.model, g, job.start, true);
        end = side_seeds(*job.model, g, job.end, true);
    } else {
        // Without edge seeding side_seeds uses only the position's own coordinates and never reads
        // the model, so no lock is taken.
        start = side_seeds(*job.model, g, job.start, false);
        end = side_seeds(*job.model, g, job.end, false);
    }
    // A side without a seed in the cube has nothing to search from.
    if (!start || !end || start->empty() || end->empty())
        return {};
    // One voxel shared by both sides leaves no path to search between them.
    for (const auto& a : *start)
        for (const auto& b : *end)
            if (a.voxel == b.voxel)
                return {};

    std::optional<voxel_path> found = search_voxels(g, job.window, *start, *end, job.cancel);
    if (!found || found->points.size() < 2)
        return {};
    const std::int64_t ma = found->start_marker, mb = found->end_marker;
    std::vector<node_attr> nodes = simplify_path(found->points);
    found.reset(); // the search's tables go before the lock is taken

    // The model may have changed during the unlocked search, so the edges are looked up afresh,
    // and the path is dropped if either end can no longer be attached.
    edge_model::reader lock(*job.model);
    auto left = attach_place(*job.model, job.start, ma);
    auto right = attach_place(*job.model, job.end, mb);
    if (!left || !right)
        return {};
    // The mark is added with OR so that the other bits from simplify_path survive.
    for (auto& n : nodes)
        n.misc = misc_attr{n.misc.word() | misc_attr::proofread_bit};
    return {*left, *right, std::move(nodes)};
}

} // namespace

path_delta find_path(const PathSearch& job)
{
    switch (job.attempt % 3) {
    case 0:
        return voxel_search(job, true);
    case 1:
        return voxel_search(job, false);
    default:
        return straight_line(job);
    }
}

} // namespace vorn::fix
