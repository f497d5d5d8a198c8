// The detector's sample store: SWC nodes as labelled samples in a channel's voxel frame, and the
// overlapping sampling cubes they are assigned to.
#include "trace/detector-train.hh"
#include "vorn/swc-helper.hh"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

namespace vorn::trace {

namespace {

// Loads SWC files into the shared sample list and spreads the samples over cubes. add_swc reads
// nodes into file-local records, joins roots that lie on an existing node, counts links to derive
// labels, scales to voxels and then appends to samples, with parents as indices into that list.
// add_cubes runs after a channel's files are in, lays out the cubes and records the samples each
// one holds. voxel_size and the channel's transform must be set before these calls, and channel
// numbers start at 1.
struct swc_record {
    std::int64_t id;
    std::int32_t type;
    double x, y, z, r;
    std::int64_t parent; // index into the records, -1 for none
};

// Takes the negated link count of a node: one link (-1) is an end and gives 1, two (-2) are a
// point along a path and give 0, and anything else, such as a fork at -3, gives 2.
std::int32_t label_of(int c)
{
    return c == -2 ? 0 : c == -1 ? 1 : 2;
}

// Truncated voxel position of a point of the channel.
std::array<std::int64_t, 3> voxel_of(const cube_info& e, double x, double y, double z)
{
    const double d[3] = {x - e.xform.origin[0], y - e.xform.origin[1], z - e.xform.origin[2]};
    std::array<std::int64_t, 3> v{};
    for (int i = 0; i < 3; ++i) {
        double s = 0;
        for (int j = 0; j < 3; ++j)
            s += e.xform.direction_inv[i + 3 * j] * d[j];
        v[i] = static_cast<std::int64_t>(s);
    }
    return v;
}

// The far side is inclusive: offset 0 and size 64 hold voxel 64. Widening to 64 bits keeps the sum
// from wrapping.
bool holds(const ProbeCube& c, const std::array<std::int64_t, 3>& p)
{
    for (int i = 0; i < 3; ++i)
        if (p[i] < c.offset[i] || p[i] > std::int64_t{c.offset[i]} + c.size[i])
            return false;
    return true;
}

// Rounds down where plain division rounds toward zero: -1 over 64 is -1, not 0. Needs b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

std::array<std::int64_t, 3> probe_voxel(const cube_info& e, const ProbeSample& s)
{
    return voxel_of(e, s.x, s.y, s.z);
}

void Helper::add_swc(const std::string& path, std::uint32_t channel, bool use_radius)
{
    sources.push_back({static_cast<std::int32_t>(channel),
                       static_cast<std::int64_t>(samples.size()),
                       static_cast<std::int64_t>(samples.size()), path});
    std::ifstream file(path);
    swc_input in(file);
    std::vector<swc_record> nodes;
    std::unordered_map<std::int64_t, std::int64_t> index_of;
    while (in.read()) {
        if (in._tag != swc_input::tag_node)
            continue;
        const swc_node& n = in._node;
        if (n.par_id != -1) {
            // A parent has to come before its children in the file; a record's parent index is
            // therefore lower than its own.
            auto it = index_of.find(n.par_id);
            if (it == index_of.end())
                throw std::runtime_error("failed to read file");
            index_of[n.id] = static_cast<std::int64_t>(nodes.size());
            nodes.push_back({n.id, n.type, n.pos[0], n.pos[1], n.pos[2], n.radius, it->second});
            continue;
        }
        std::int64_t hit = -1;
        int hits = 0;
        // A root placed exactly on one linked node continues it: no record is made and its id
        // leads to that node, so its children attach there. With several matches it stays a root
        // of its own.
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].parent >= 0 && nodes[i].x == n.pos[0] && nodes[i].y == n.pos[1] &&
                nodes[i].z == n.pos[2]) {
                ++hits;
                hit = static_cast<std::int64_t>(i);
            }
        if (hits == 1) {
            index_of[n.id] = hit;
            continue;
        }
        if (hits > 1)
            std::fprintf(stderr, "%s:%ld: duplicated hits\n", path.c_str(),
                         static_cast<long>(n.id));
        index_of[n.id] = static_cast<std::int64_t>(nodes.size());
        nodes.push_back({n.id, n.type, n.pos[0], n.pos[1], n.pos[2], n.radius, -1});
    }
    // The loop ends on end of input and on a read error alike; the buffer state tells them apart.
    if (in._buf_st != swc_input::_buf_eof)
        throw std::runtime_error("failed to read file");

    std::vector<int> count(nodes.size(), 0);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].parent >= 0) {
            // Each link lowers the count at both of its ends, so a node with a parent and two
            // children ends at -3.
            --count[i];
            --count[static_cast<std::size_t>(nodes[i].parent)];
        }
    // A radius belongs to no single axis, so it is scaled by the mean of the x and y voxel sizes:
    // with 0.2 and 0.4, a radius of 0.6 becomes 2.
    const double rscale = (voxel_size[0] + voxel_size[1]) / 2;
    for (auto& n : nodes) {
        n.x /= voxel_size[0];
        n.y /= voxel_size[1];
        n.z /= voxel_size[2];
        n.r /= rscale;
    }
    std::vector<std::int32_t> label(nodes.size(), 0);
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const int c = count[i];
        if (c >= 0)
            continue;
        if (nodes[i].parent >= 0) {
            label[i] = label_of(c);
        } else if (i == 0) {
            label[i] = 3;
        } else {
            // A later root that shares its place with earlier nodes takes its label from the links
            // of them all: one child of its own (-1) plus a node at -2 makes -3, label 2.
            std::vector<std::size_t> group{i};
            int sum = c;
            for (std::size_t j = 0; j < i; ++j)
                if (nodes[j].x == nodes[i].x && nodes[j].y == nodes[i].y &&
                    nodes[j].z == nodes[i].z) {
                    group.push_back(j);
                    sum += count[j];
                }
            for (std::size_t j : group)
                label[j] = label_of(sum);
        }
    }
    // Runs after the counting, so the node on the other side of the cut link keeps a label that
    // includes it.
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].type == 1000000) {
            nodes[i].parent = -1;
            label[i] = 3;
        }

    const auto base = static_cast<std::int64_t>(samples.size());
    // One-based, as the entry for this file is already in sources; print_statistics subtracts the
    // 1 again.
    const auto source = static_cast<std::int32_t>(sources.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const swc_record& n = nodes[i];
        ProbeSample s;
        s.id = n.id;
        s.label = label[i];
        s.x = n.x;
        s.y = n.y;
        s.z = n.z;
        s.r = use_radius ? n.r : 0.0;
        s.parent = n.parent >= 0 ? n.parent + base : -1;
        s.source = source;
        s.channel = static_cast<std::int32_t>(channel);
        samples.push_back(std::move(s));
    }
    sources.back().end = static_cast<std::int64_t>(samples.size());
    for (std::size_t i = static_cast<std::size_t>(base); i < samples.size(); ++i) {
        const std::int64_t p = samples[i].parent;
        if (p < 0)
            continue;
        auto& parent = samples[static_cast<std::size_t>(p)];
        if (parent.connections.size() >= 10) {
            std::fprintf(stderr, "too many connections: %ld\n%s\n", static_cast<long>(parent.id),
                         path.c_str());
            throw std::runtime_error("err");
        }
        parent.connections.emplace_back(static_cast<std::int64_t>(i), 1);
    }
}

void Helper::add_cubes(std::uint32_t channel)
{
    const cube_info& e = sampler->channels.at(channel - 1);
    // Finds the channel's samples by walking back from the end, which works only while they are
    // the last ones added.
    std::size_t first = samples.size();
    while (first > 0 && samples[first - 1].channel == static_cast<std::int32_t>(channel))
        --first;
    std::size_t hits = 0;
    std::vector<ProbeCube> made;
    if (e.is_pattern) {
        std::unordered_map<std::uint64_t, std::size_t> at; // corner key -> index in made
        auto key = [](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
            // Unique while y and z stay below 2^21.
            return (x << 42) ^ (y << 21) ^ z;
        };
        std::array<std::uint64_t, 3> step{};
        for (int i = 0; i < 3; ++i)
            step[i] = 2 * std::uint64_t{e.cube_sizes[i]};
        // Cubes are three blocks wide and set two apart, so neighbours share one block: blocks of
        // 64 give spans 0-192 and 128-320. At the far edge they are clipped. Block sizes must not
        // be 0, or the loops would not advance.
        for (std::uint64_t x = 0; x < e.sizes[0]; x += step[0])
            for (std::uint64_t y = 0; y < e.sizes[1]; y += step[1])
                for (std::uint64_t z = 0; z < e.sizes[2]; z += step[2]) {
                    ProbeCube c;
                    c.channel = channel;
                    const std::uint64_t o[3] = {x, y, z};
                    for (int i = 0; i < 3; ++i) {
                        c.offset[i] = static_cast<std::uint32_t>(o[i]);
                        c.size[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            3 * std::uint64_t{e.cube_sizes[i]}, e.sizes[i] - o[i]));
                    }
                    at[key(x, y, z)] = made.size();
                    made.push_back(std::move(c));
                }
        for (std::size_t s = first; s < samples.size(); ++s) {
            const auto p = probe_voxel(e, samples[s]);
            std::int64_t b[3];
            for (int i = 0; i < 3; ++i)
                b[i] = floor_div(p[i], e.cube_sizes[i]) * e.cube_sizes[i];
            // A cube holding the sample can start up to two blocks before the sample's own block:
            // with blocks of 64, voxel 130 starts from 128 and is found in the cubes at 0 and 128,
            // while 64 is no corner. One sample can thus be a member of several cubes.
            for (int dx = -2; dx <= 2; ++dx)
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dz = -2; dz <= 2; ++dz) {
                        const std::int64_t c[3] = {b[0] + dx * std::int64_t{e.cube_sizes[0]},
                                                   b[1] + dy * std::int64_t{e.cube_sizes[1]},
                                                   b[2] + dz * std::int64_t{e.cube_sizes[2]}};
                        if (c[0] < 0 || c[1] < 0 || c[2] < 0)
                            continue;
                        auto it = at.find(key(static_cast<std::uint64_t>(c[0]),
                                              static_cast<std::uint64_t>(c[1]),
                                              static_cast<std::uint64_t>(c[2])));
                        if (it == at.end() || !holds(made[it->second], p))
                            continue;
                        made[it->second].members.push_back(s);
                        ++hits;
                    }
        }
        for (auto& c : made)
            if (!c.members.empty() || force_of(channel))
                cubes.push_back(std::move(c));
    } else {
        ProbeCube c;
        c.channel = channel;
        c.size = e.sizes;
        for (std::size_t s = first; s < samples.size(); ++s)
            if (holds(c, probe_voxel(e, samples[s]))) {
                c.members.push_back(s);
                ++hits;
            }
        // Kept even when no sample falls inside, unlike pattern cubes of a channel that is not
        // forced.
        cubes.push_back(std::move(c));
    }
    std::fprintf(stderr, "hits %zu\n", hits);
}

bool Helper::force_of(std::uint32_t channel) const
{
    // Looks up with find, so a channel without an entry counts as not forced and no entry is
    // created.
    auto it = force.find(channel - 1);
    return it != force.end() && it->second;
}

} // namespace vorn::trace
