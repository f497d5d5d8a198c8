// The window of commit geometries and the clash test between two geometries.
#include "gather/spatinfo.hh"
#include "vorn/node-attr.hh"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vorn {

namespace {

void decode(const std::array<std::int32_t, 3>& p, double (&out)[3])
{
    for (int k = 0; k < 3; ++k)
        out[k] = node_attr::ipos_to_double(p[k]);
}

double distance(const double (&a)[3], const double (&b)[3])
{
    double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A NaN coordinate compares false both ways and so widens neither side.
void widen(geometry_item& box, const double (&p)[3])
{
    for (int k = 0; k < 3; ++k) {
        if (p[k] < box.p0[k])
            box.p0[k] = p[k];
        if (p[k] > box.p1[k])
            box.p1[k] = p[k];
    }
}

} // namespace

commit_geometry make_geometry(std::uint64_t id,
                              const std::unordered_set<segment, segment_hash>& segments)
{
    // The item list stays empty here, with no box at all, and geometries_clash takes that as a
    // clash with everything.
    commit_geometry g{id, {}};
    if (segments.empty())
        return g;
    g.items.reserve(segments.size() + 1);
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The box starts inside out, so the first point sets both its minima and its maxima.
    g.items.push_back(geometry_item{{inf, inf, inf}, {-inf, -inf, -inf}, 0.0});
    for (const auto& s : segments) {
        geometry_item it{};
        decode(s.p0, it.p0);
        decode(s.p1, it.p1);
        it.len = distance(it.p0, it.p1);
        widen(g.items[0], it.p0);
        widen(g.items[0], it.p1);
        g.items.push_back(it);
    }
    for (int k = 0; k < 3; ++k) {
        // Segments spanning 10 to 20 on an axis give a box from 5 to 25. Both boxes of a pair are
        // widened, so segments up to 10 apart on each axis still pass the box test.
        g.items[0].p0[k] -= geometry_margin;
        g.items[0].p1[k] += geometry_margin;
    }
    return g;
}

bool boxes_apart(const commit_geometry& a, const commit_geometry& b)
{
    // Both geometries must have items, which geometries_clash checks before it calls this. Boxes
    // that just touch count as overlapping.
    const auto& x = a.items[0];
    const auto& y = b.items[0];
    for (int k = 0; k < 3; ++k) {
        if (x.p0[k] > y.p1[k] || y.p0[k] > x.p1[k])
            return true;
    }
    return false;
}

bool geometries_clash(const commit_geometry& a, const commit_geometry& b)
{
    if (a.items.empty() || b.items.empty())
        return true;
    if (boxes_apart(a, b))
        return false;
    // Item 0 is the box, so segments start at 1. Touching segments of lengths 3 and 4 have no end
    // points more than 7 apart; with clash_distance the bound is 8, and one pair of end points
    // beyond it rules the clash out.
    for (std::size_t i = 1; i < a.items.size(); ++i) {
        const auto& s = a.items[i];
        for (std::size_t j = 1; j < b.items.size(); ++j) {
            const auto& u = b.items[j];
            const double bound = s.len + clash_distance + u.len;
            // A NaN distance is not greater than the bound.
            if (!(distance(s.p0, u.p0) > bound) && !(distance(s.p0, u.p1) > bound) &&
                !(distance(s.p1, u.p0) > bound) && !(distance(s.p1, u.p1) > bound))
                return true;
        }
    }
    return false;
}

void spatinfo::put(std::uint64_t id)
{
    // Trimming moves first_id, so it must precede the position's calculation. At 32001 entries,
    // 24001 are dropped and first_id rises by as many.
    if (window.size() > max_geometries) {
        std::fprintf(stderr, "spatinfo: resize %zu\n", window.size());
        while (window.size() > keep_geometries) {
            window.pop_front();
            ++first_id;
        }
    }
    // This also keeps the unsigned subtraction below from wrapping.
    if (id < first_id)
        return;
    const std::uint64_t pos = id - first_id;
    // Keeps window[i] the entry of commit first_id + i. With first_id 100 and three entries, id
    // 105 gets position 5, so two placeholders fill positions 3 and 4.
    while (window.size() < pos)
        window.push_back(commit_geometry{placeholder_id, {}});
    commit_geometry g = make_geometry(id, segments);
    if (pos < window.size())
        window[pos] = std::move(g);
    else
        window.push_back(std::move(g));
}

const commit_geometry* spatinfo::get(std::uint64_t id) const
{
    // For a skipped commit the result is a placeholder with no items, not null. The pointer lasts
    // only until put trims that entry away.
    if (id < first_id || id - first_id >= window.size())
        return nullptr;
    return &window[id - first_id];
}

} // namespace vorn
