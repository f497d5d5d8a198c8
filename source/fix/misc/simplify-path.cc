/*
 * Smooths a path with weighted means, then thins it greedily: the inner node spanning the smallest
 * triangle with its neighbours goes first, until no triangle has an area of 0.5 or less. The nodes
 * sit in one vector, chained by index, so a removal relinks two neighbours and no index ever
 * shifts. Each removal also pulls both neighbours towards the removed node and refreshes the costs
 * around the gap.
 */
#include "fix/misc/simplify-path.hh"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vorn::fix {

namespace simplify_path_PRIV {

namespace {

using vec = std::array<double, 3>;

vec pos(const node_attr& a)
{
    return {a.x(), a.y(), a.z()};
}

} // namespace

double triangle_cost(const node_attr& a, const node_attr& b, const node_attr& c)
{
    const vec pa = pos(a), pb = pos(b), pc = pos(c);
    // An infinite cost can't pass the removal limit, so no removal joins two nodes measured as
    // more than 3 apart.
    if (std::hypot(pa[0] - pc[0], pa[1] - pc[1], pa[2] - pc[2]) > 3)
        return std::numeric_limits<double>::infinity();
    const vec u{pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]};
    const vec v{pc[0] - pb[0], pc[1] - pb[1], pc[2] - pb[2]};
    // Half the cross product's length: a (0,0,0), b (1,1,0), c (2,0,0) give 0.5 * 2 = 1, too large
    // for b to be removed.
    return 0.5 * std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                            u[0] * v[1] - u[1] * v[0]);
}

} // namespace simplify_path_PRIV

namespace {

using simplify_path_PRIV::triangle_cost;

// A weighted mean of nodes: position and radius; the misc word holds only the radius.
node_attr blend(std::initializer_list<std::pair<double, const node_attr*>> parts)
{
    double x = 0, y = 0, z = 0, r = 0, w = 0;
    for (const auto& [k, a] : parts) {
        x += k * a->x();
        y += k * a->y();
        z += k * a->z();
        r += k * a->misc.radius();
        w += k;
    }
    return node_attr{{node_attr::double_to_ipos(x / w), node_attr::double_to_ipos(y / w),
                      node_attr::double_to_ipos(z / w)},
                     misc_attr{misc_attr::double_to_radius(r / w)}};
}

struct entry {
    node_attr node;
    double cost;
    std::size_t prev, next;
};

} // namespace

std::vector<node_attr> simplify_path(const std::vector<node_attr>& p)
{
    const std::size_t n = p.size();
    // Without an inner node there is nothing to smooth; this also keeps n - 1 and n - 2 below from
    // wrapping.
    if (n < 3)
        return p;
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr std::size_t none = ~std::size_t{0};
    std::vector<entry> list(n);
    list[0] = {p[0], inf, none, 1};
    // Means and costs both read the input p, so a smoothed node never feeds into the next one.
    for (std::size_t j = 1; j + 1 < n; ++j)
        list[j] = {blend({{1, &p[j - 1]}, {2, &p[j]}, {1, &p[j + 1]}}),
                   triangle_cost(p[j - 1], p[j], p[j + 1]), j - 1, j + 1};
    list[n - 1] = {p[n - 1], inf, n - 2, none};
    const std::size_t first = 0, last = n - 1;
    std::size_t count = n;

    while (count > 2) {
        std::size_t best = list[first].next;
        for (std::size_t e = list[best].next; e != last; e = list[e].next)
            if (list[e].cost < list[best].cost)
                best = e;
        // Negated so that a NaN cost stops the loop, as an infinite one does.
        if (!(list[best].cost <= 0.5))
            break;
        const std::size_t pe = list[best].prev, ne = list[best].next;
        // Copies, because the next two lines overwrite the neighbours while the costs below still
        // use their old positions.
        const node_attr x = list[best].node, p0 = list[pe].node, n0 = list[ne].node;
        // With neighbours at 0 and 6 and the removed node at 3, they move to 1 and 5.
        list[pe].node = blend({{2, &p0}, {1, &x}});
        list[ne].node = blend({{1, &x}, {2, &n0}});
        list[pe].next = ne;
        list[ne].prev = pe;
        --count;
        // An end keeps its infinite cost. Otherwise the neighbour and the inner node beyond it
        // each have a changed triangle.
        if (pe != first) {
            const std::size_t pp = list[pe].prev;
            list[pe].cost = triangle_cost(list[pp].node, p0, n0);
            if (pp != first)
                list[pp].cost = triangle_cost(list[list[pp].prev].node, list[pp].node, p0);
        }
        if (ne != last) {
            const std::size_t nn = list[ne].next;
            list[ne].cost = triangle_cost(p0, n0, list[nn].node);
            if (nn != last)
                list[nn].cost = triangle_cost(n0, list[nn].node, list[list[nn].next].node);
        }
    }

    std::vector<node_attr> out;
    out.reserve(count);
    for (std::size_t e = first; e != none; e = list[e].next)
        out.push_back(list[e].node);
    return out;
}

} // namespace vorn::fix
