// The sampling mode: around places of the reconstruction, 48 × 48 × 16 patches of the
// high-definition channel labelled by their distance to the model's other edges (1 clear of
// them, 0 close to one, -1 a background point), kept compressed and written as a sample file.
#include "driver/tracer.hh"
#include "trace/samples.hh"
#include "vorn/cli.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <tuple>
#include <unordered_set>

namespace vorn::trace {

namespace {

// 48 × 48 × 16 gives 36864 floats, so each patch is 147456 bytes before compression.
constexpr std::size_t patch_x = 48, patch_y = 48, patch_z = 16;
constexpr std::size_t patch_count = patch_x * patch_y * patch_z;
// Node ids above this give no sample.
constexpr node_id last_sampled_id = 6109005;
// Balancing starts with the 300000th sample. The test runs once per block, so the count can pass
// this figure first.
constexpr std::size_t sample_cap = 299999;

// One node of an edge with the piece that leads to the next node. The last node of an edge has b
// equal to a, a piece of no length, so each node still has an entry.
struct Segment {
    edge_model::edge_id edge;
    std::uint32_t index;
    node_id id;
    std::int32_t label;
    world_point a, b;
};

world_point world_of(const node_attr& n)
{
    return {node_attr::ipos_to_double(n.ipos[0]), node_attr::ipos_to_double(n.ipos[1]),
            node_attr::ipos_to_double(n.ipos[2])};
}

double dist(const world_point& p, const world_point& q)
{
    return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

// The nearest point is an end of the piece when the projection t falls outside it, and the foot of
// the perpendicular otherwise. With ab = (10, 0, 0) and ap = (3, 4, 0), len is 10, t is 3 and the
// cross product has length 40, which gives 4.
double segment_distance(const world_point& p, const Segment& s)
{
    const double ab[3] = {s.b[0] - s.a[0], s.b[1] - s.a[1], s.b[2] - s.a[2]};
    const double ap[3] = {p[0] - s.a[0], p[1] - s.a[1], p[2] - s.a[2]};
    const double len = std::sqrt(ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]);
    // Pieces this short count as a point. This also keeps the zero length of an edge's last node
    // out of the divisions below.
    if (len < 0.1)
        return dist(p, s.a);
    const double t = (ab[0] * ap[0] + ab[1] * ap[1] + ab[2] * ap[2]) / len;
    if (t < 0)
        return dist(p, s.a);
    if (t > len)
        return dist(p, s.b);
    const double c[3] = {ap[1] * ab[2] - ap[2] * ab[1], ap[2] * ab[0] - ap[0] * ab[2],
                         ap[0] * ab[1] - ap[1] * ab[0]};
    return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / len;
}

// The label index of the counters: -1, 0, 1 at 0, 1, 2.
std::size_t slot_of(std::int32_t label)
{
    return static_cast<std::size_t>(label + 1);
}

} // namespace

// Returns 0 once the sample file is written and -1 when writing it fails; other failures leave as
// exceptions.
int Tracer::sample(fiber_ctx& ctx)
{
    login(ctx);
    std::tie(hd_channel, ds_channel) = choose_first_channels(catalog, true);
    grid.emplace(catalog[hd_channel - 1]);
    const affine_xform& xf = catalog[hd_channel - 1].xform;
    start_cube_builder();
    if (!load_commits(ctx, conn, commit_count))
        throw reported_error("failed to load commits");
    if (!apply_model())
        throw reported_error("failed to update model");

    // The second value is the node count for the sort, and becomes the index of the next node to
    // try once the order is settled.
    std::vector<std::pair<edge_model::edge_id, std::size_t>> cursors;
    {
        edge_model::reader lock(model);
        for (const auto& [id, e] : model._edges)
            cursors.emplace_back(id, e.nodes.size());
    }
    // Ties by id, so that the order depends on the model alone.
    std::sort(cursors.begin(), cursors.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second, a.first) < std::tie(b.second, b.first);
    });
    std::mt19937 gen(5489);
    std::shuffle(cursors.begin(), cursors.end(), gen);
    for (auto& c : cursors)
        c.second = 0;
    // Seeding again makes the later draws independent of how many numbers the shuffle used up.
    gen.seed(5489);
    std::uint32_t counts[3] = {0, 0, 0};
    // Node ids that are finished with, whether or not they gave a sample. The set spans all blocks
    // and edges, so a node is labelled at most once.
    std::unordered_set<node_id> visited;
    std::vector<Sample> samples;
    std::vector<float> patch(patch_count), check(patch_count);

    // Truncates toward zero. The clamp keeps the conversion to an integer defined, and the value
    // for a non-finite coordinate leaves room for adding a margin without overflow while still
    // failing the inside test.
    auto voxel_of = [&](const world_point& p) {
        const double d[3] = {p[0] - xf.origin[0], p[1] - xf.origin[1], p[2] - xf.origin[2]};
        std::array<std::int64_t, 3> t{};
        for (int a = 0; a < 3; ++a) {
            double v = 0;
            for (int j = 0; j < 3; ++j)
                v += xf.direction_inv[3 * j + a] * d[j];
            t[a] = std::isfinite(v) ? static_cast<std::int64_t>(std::clamp(v, -1e15, 1e15))
                                    : INT64_MIN / 2;
        }
        return t;
    };

    bool full = false;
    // Each pass takes one unvisited node of the last edge and works through the block around it.
    // next refers into cursors, so the advance lasts between passes even when the block is
    // rejected, which is what ends the loop.
    while (!cursors.empty() && !full) {
        edge_model::reader lock(model);
        auto& [eid, next] = cursors.back();
        const auto& edge = model._edges.at(eid);
        while (next < edge.nodes.size() && visited.count(edge.nodes[next]))
            ++next;
        if (next >= edge.nodes.size()) {
            cursors.pop_back();
            continue;
        }
        const world_point p = world_of(edge.points[next]);
        ++next;
        const block_key offset = block_offset(p);
        const world_point centre = grid->centre(offset);

        std::vector<Segment> segs;
        // The reach of 200 goes 50 beyond the 150 allowed for samples, so that a sample at the rim
        // is still measured against edges just outside.
        for (const auto& [id, e] : model._edges)
            for (std::size_t i = 0; i < e.nodes.size(); ++i) {
                const world_point a = world_of(e.points[i]);
                if (dist(a, centre) >= 200)
                    continue;
                const world_point b = i + 1 < e.points.size() ? world_of(e.points[i + 1]) : a;
                segs.push_back({id, static_cast<std::uint32_t>(i), e.nodes[i], 0, a, b});
            }
        // Blocks with 500 to 4999 pieces are used. For others the nodes near the centre are marked
        // visited, so the walk does not come back for them.
        if (segs.size() < 500 || segs.size() > 4999) {
            for (const auto& s : segs)
                if (dist(s.a, centre) < 150)
                    visited.insert(s.id);
            continue;
        }
        load_cube(ctx, offset, centre);
        const auto view = hd_cube.view();
        const std::array<std::int64_t, 3> size{view.width(), view.height(), view.depth()};
        // Half a patch plus one voxel. In a cube 100 wide, x may run from 25 to 74, and the
        // patches then read columns 1 to 97.
        const std::int64_t margin[3] = {25, 25, 9};
        auto inside = [&](const world_point& q) {
            const auto t = voxel_of(q);
            for (int a = 0; a < 3; ++a)
                if (!(t[a] >= hd_offset[a] + margin[a] &&
                      t[a] + margin[a] < hd_offset[a] + size[a]))
                    return false;
            return true;
        };
        std::shuffle(segs.begin(), segs.end(), gen);
        std::vector<std::pair<world_point, std::int32_t>> kept;
        for (const auto& s : segs) {
            // Nodes that fail the position tests stay unvisited and can still be sampled from
            // another block.
            if (visited.count(s.id) || !inside(s.a) || dist(s.a, centre) > 150)
                continue;
            visited.insert(s.id);
            if (s.id > last_sampled_id)
                continue;
            // Stays infinite when no other edge has a piece here, which gives label 1. A node that
            // lies on two edges is at distance 0 from the other one and gets label 0.
            double d = INFINITY;
            for (const auto& o : segs)
                if (o.edge != s.edge)
                    d = std::min(d, segment_distance(s.a, o));
            // Distances from 2.5 to 3 are left out as ambiguous: 2.4 gives 0, 3.1 gives 1 and 2.7
            // gives no sample.
            if (d < 2.5)
                kept.push_back({s.a, 0});
            else if (d > 3)
                kept.push_back({s.a, 1});
        }
        std::uniform_real_distribution<double> spread(0, 30);
        // The bound is copied first because kept grows inside the loop. Only positions that pass
        // the inside test count as tries, so there are at most as many background points as
        // labelled nodes.
        for (std::size_t tries = 0, labelled = kept.size(); tries < labelled;) {
            const Segment& s = segs[gen() % segs.size()];
            world_point q;
            for (int a = 0; a < 3; ++a)
                q[a] = s.a[a] + spread(gen) - 15;
            if (!inside(q) || dist(q, centre) > 150)
                continue;
            ++tries;
            double d = INFINITY;
            // Unlike the node labels, this measures against every edge, the one the point was
            // drawn around included.
            for (const auto& o : segs)
                d = std::min(d, segment_distance(q, o));
            if (d >= 1.5)
                kept.push_back({q, -1});
        }
        // The rows below are read as 16-bit values, so another voxel type must stop here.
        if (view.type() != cube_type::u16)
            throw reported_error("the high-definition channel is not 16-bit unsigned");
        for (const auto& [q, label] : kept) {
            const auto t = voxel_of(q);
            const std::int64_t rel[3] = {t[0] - hd_offset[0], t[1] - hd_offset[1],
                                         t[2] - hd_offset[2]};
            // The patch is filled with x running fastest, then y, then z.
            std::size_t k = 0;
            for (std::int64_t z = rel[2] - 8; z < rel[2] + 8; ++z)
                for (std::int64_t y = rel[1] - 24; y < rel[1] + 24; ++y) {
                    const auto* row = reinterpret_cast<const std::uint16_t*>(
                        view.data() + z * view.zstride() + y * view.ystride());
                    for (std::int64_t x = rel[0] - 24; x < rel[0] + 24; ++x)
                        patch[k++] = static_cast<float>(row[x] / 65535.0);
                }
            ++counts[slot_of(label)];
            Sample smp;
            smp.label = label;
            smp.data = compress_floats(patch.data(), patch_count * sizeof(float));
            // Each patch must come back from compression bit for bit as far as float comparison
            // can tell, or the mode ends with an exception.
            if (!decompress_floats(check.data(), patch_count * sizeof(float), smp))
                throw std::runtime_error("failed to compress and decompress");
            if (!std::equal(patch.begin(), patch.end(), check.begin()))
                throw std::runtime_error("failed to compress and decompress 2");
            samples.push_back(std::move(smp));
        }
        print("cnt: ", counts[0], " ", counts[1], " ", counts[2]);
        if (samples.size() > sample_cap) {
            std::shuffle(samples.begin(), samples.end(), gen);
            // The limit is fixed before anything is removed, and the rarest label can never exceed
            // it. Counts of 40000, 250000 and 10000 give 51000, so only the middle label is cut,
            // leaving 101000 samples.
            const std::uint64_t limit = 5ull * std::min({counts[0], counts[1], counts[2]}) + 1000;
            auto over = [&] { return counts[0] > limit || counts[1] > limit || counts[2] > limit; };
            // Going backwards, the sample swapped into place i has already been looked at and
            // kept, so none is skipped.
            for (std::size_t i = samples.size(); i-- > 0 && over();) {
                const std::size_t l = slot_of(samples[i].label);
                if (counts[l] <= limit)
                    continue;
                std::swap(samples[i], samples.back());
                samples.pop_back();
                --counts[l];
            }
            // Sampling ends only if balancing leaves more than the cap; otherwise the freed room
            // is filled from further blocks.
            full = samples.size() > sample_cap;
        }
    }
    std::ofstream out(args.sample, std::ios::binary | std::ios::trunc);
    try {
        if (!out || !save_samples(samples, out))
            return -1;
        out.close();
    } catch (const std::runtime_error&) {
        return -1;
    }
    // Closing flushes the buffered data, so a late write error shows only now.
    if (!out)
        return -1;
    drop_connection();
    return 0;
}

} // namespace vorn::trace
