/*
 * Turns a current position into the next step over unexamined nodes, reading the model and the
 * cube's box without changing either. auto_select checks the position and hands it to a selector:
 * edge_case for a point inside an edge, vertex_case for a vertex. On an edge, the examined state
 * of the two neighbours decides: one open side leads to a target, two open sides to a selection.
 * When the stretch ends at a vertex whose other edges are still open, edge_case passes on to
 * vertex_case, which gathers stretches from the edges that meet there.
 */
#include "fix/misc/auto-select.hh"

#include "fix/misc/node-search.hh"

#include <cmath>

namespace vorn::fix {

bool CubeBox::contains(const node_attr& a) const
{
    if (!valid)
        return true;
    const double d[3] = {a.x() - origin[0], a.y() - origin[1], a.z() - origin[2]};
    for (int axis = 0; axis < 3; ++axis) {
        double v = 0;
        // The row for this axis is read with a step of 3: entries 0, 3 and 6 for axis 0.
        for (int j = 0; j < 3; ++j)
            v += matrix[3 * j + axis] * d[j];
        v -= offset[axis];
        // Written as a negated range test so that a NaN coordinate, which fails both comparisons,
        // counts as outside.
        if (!(v >= 0 && v <= size[axis]))
            return false;
    }
    return true;
}

namespace {

using edge_info = edge_model::edge_info;
using vertex_id = edge_model::vertex_id;
using outcome = AutoSelectOutcome;

double distance(const node_attr& a, const node_attr& b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
}

bool pr(const edge_info& e, std::size_t k)
{
    return is_examined(e.points[k]);
}

// A path end at point k of the edge is acceptable: an interior point, or a vertex whose other
// edges are all examined next to it.
bool check_edge_end(const edge_model& m, edge_model::edge_id id, const edge_info& e, std::size_t k)
{
    const std::size_t n = e.points.size();
    if (k != 0 && k != n - 1)
        return true;
    const std::uint8_t dir = k == 0 ? 0 : 1;
    const vertex_id v = dir == 0 ? e.left : e.right;
    for (const auto& ref : m._vertices.at(v).edges) {
        // Edge and direction must both match: on an edge with both ends at v, only the end the
        // path came from is skipped and the other is still tested.
        if (ref.edge == id && ref.dir == dir)
            continue;
        const auto& o = m._edges.at(ref.edge);
        if (!is_examined(o.points[ref.dir == 0 ? 1 : o.points.size() - 2]))
            return false;
    }
    return true;
}

outcome target_at(edge_model::edge_id id, const edge_info& e, std::size_t k)
{
    const node_attr& a = e.points[k];
    outcome o;
    o.what = outcome::kind::target;
    // A vertex is addressed by edge 0 and its node id, an inner point by its edge and 128 times
    // its index, so point 3 becomes 384. auto_select undoes this with a shift by 7.
    if (k == 0 || k == e.points.size() - 1)
        o.target = {0, e.nodes[k], a.ipos[0], a.ipos[1], a.ipos[2], 1};
    else
        o.target = {id, static_cast<std::uint32_t>(k * 128), a.ipos[0], a.ipos[1], a.ipos[2], 1};
    return o;
}

outcome select(std::vector<SelectedNode> list)
{
    outcome o;
    o.what = outcome::kind::selection;
    o.selection = std::move(list);
    return o;
}

// Keeps references to the model, the box and the current point, so it must not outlive them;
// auto_select uses it as a temporary for one call.
struct selector {
    const edge_model& m;
    const CubeBox& box;
    double L;
    const node_attr& here;         // the current point
    edge_model::edge_id here_edge; // its edge, 0 at a vertex

    bool inside(const edge_info& e, std::size_t k) const { return box.contains(e.points[k]); }
    double dist(const edge_info& e, std::size_t k) const { return distance(here, e.points[k]); }

    // The open stretches of every edge at the vertex v, within L, then v itself.
    outcome vertex_case(vertex_id v) const
    {
        const auto& vi = m._vertices.at(v);
        std::vector<SelectedNode> list;
        for (const auto& ref : vi.edges) {
            const auto& e = m._edges.at(ref.edge);
            const std::size_t n = e.points.size();
            // From another edge the way leads through v, so both legs are added, such as 30 to v
            // plus 20 beyond it for 50. On the current edge the straight distance is used.
            auto vdist = [&](std::size_t k) {
                if (ref.edge == here_edge)
                    return dist(e, k);
                return distance(e.points[k], vi.attr) + distance(vi.attr, here);
            };
            if (ref.dir == 0) {
                std::size_t k = 1;
                if (n > 2) {
                    k = n - 1;
                    for (std::size_t j = 1; j + 1 < n; ++j)
                        if (!inside(e, j)) {
                            k = j;
                            break;
                        }
                }
                // Drop an examined tail but keep its first point: with 7, 8 and 9 examined on ten
                // points, k goes from 9 to 7.
                while (k > 1 && pr(e, k - 1))
                    --k;
                // Up to 5 beyond L the stretch stays whole; past that it is cut back to a point
                // within L, or to point 1. With L = 100, an end at 104 stays and one at 106 is
                // shortened.
                if (vdist(k) > L + 5)
                    while (k != 1) {
                        --k;
                        if (vdist(k) <= L)
                            break;
                    }
                while (k > 1 && pr(e, k - 1))
                    --k;
                // On an edge that ends at v too, the stretch stops before v.
                if (e.right == v && k > n - 2)
                    k = n - 2;
                for (std::size_t j = 1; j <= k; ++j)
                    list.push_back({e.nodes[j], e.points[j]});
            } else {
                // Here the edge ends at v, so j is the far end of the stretch and moves up towards
                // n - 1, which is v itself.
                std::size_t j = 0;
                for (std::size_t t = n - 1; t >= 1; --t)
                    if (!inside(e, t)) {
                        j = t;
                        break;
                    }
                if (j == n - 1)
                    continue;
                while (j < n - 1 && pr(e, j))
                    ++j;
                bool skip = false;
                if (vdist(j) > L + 5)
                    for (;;) {
                        // j has reached v without meeting a point within L, so this edge is left
                        // out.
                        if (j >= n - 1) {
                            skip = true;
                            break;
                        }
                        ++j;
                        if (vdist(j) <= L)
                            break;
                    }
                if (skip || j >= n - 1)
                    continue;
                while (j < n - 1 && pr(e, j))
                    ++j;
                if (j >= n - 1)
                    continue;
                // On an edge that starts at v too, the stretch starts after v.
                if (e.left == v && j == 0)
                    j = 1;
                // Stops before n - 1, because v is added just once, after the loop over the edges.
                for (std::size_t t = j; t + 1 < n; ++t)
                    list.push_back({e.nodes[t], e.points[t]});
            }
        }
        // With no stretch to take, v alone is not offered either.
        if (list.empty())
            return {};
        for (const auto& s : list)
            vorn_assert(s.node != v);
        list.push_back({v, vi.attr});
        return select(std::move(list));
    }

    // i must be an inner point, 1 to n - 2, as both neighbours are read; auto_select checks this
    // before the call.
    outcome edge_case(edge_model::edge_id id, const edge_info& e, std::size_t i) const
    {
        const std::size_t n = e.points.size();
        const bool back = pr(e, i - 1), ahead = pr(e, i + 1);
        if (back && ahead)
            return pr(e, i) ? outcome{} : target_at(id, e, i + 1);
        if (back) { // forward along the open stretch ahead
            // The end vertex is the bound when every inner point ahead is inside the box; it is
            // not tested against the box itself.
            std::size_t j = n - 1;
            for (std::size_t k = i + 1; k + 1 < n; ++k)
                if (!inside(e, k)) {
                    j = k;
                    break;
                }
            // Move j back to the first examined point that closes the stretch, but no further than
            // i + 1.
            while (j > i + 1 && pr(e, j - 1))
                --j;
            if (dist(e, j) > L + 5)
                while (j != i + 1) {
                    --j;
                    if (dist(e, j) <= L)
                        break;
                }
            while (j > i + 1 && pr(e, j - 1))
                --j;
            // A vertex with other open edges does not serve as a target; its stretches are offered
            // as a selection instead.
            if (check_edge_end(m, id, e, j))
                return target_at(id, e, j);
            return vertex_case(e.right);
        }
        if (ahead) { // backward along the open stretch behind
            std::size_t s = 0;
            if (i - 1 != 0)
                for (std::size_t k = i - 1; k >= 1; --k)
                    if (!inside(e, k)) {
                        s = k;
                        break;
                    }
            if (s < i - 1)
                while (s < i - 1 && pr(e, s))
                    ++s;
            if (dist(e, s) > L + 5)
                while (s != i - 1) {
                    ++s;
                    if (dist(e, s) <= L)
                        break;
                }
            while (s < i - 1 && pr(e, s))
                ++s;
            if (check_edge_end(m, id, e, s))
                return target_at(id, e, s);
            return vertex_case(e.left);
        }
        // Both neighbours open: the stretch between the nearest examined points.
        std::size_t b = 0;
        // Starts at i - 2, since i - 1 is known to be open; without an examined point b stays at
        // the left vertex. Neither L nor the box limits the stretch from b to f.
        for (std::size_t k = i - 1; k-- > 0;)
            if (pr(e, k)) {
                b = k;
                break;
            }
        std::size_t f = n - 1;
        for (std::size_t k = i + 2; k < n; ++k)
            if (pr(e, k)) {
                f = k;
                break;
            }
        // The left end is asked first, so it decides when both vertices have open edges.
        if (!check_edge_end(m, id, e, b))
            return vertex_case(e.left);
        if (!check_edge_end(m, id, e, f))
            return vertex_case(e.right);
        std::vector<SelectedNode> list;
        for (std::size_t k = b; k <= f; ++k)
            list.push_back({e.nodes[k], e.points[k]});
        return select(std::move(list));
    }
};

} // namespace

AutoSelectOutcome auto_select(const edge_model& m, const Position& current, const CubeBox& box,
                              double L)
{
    if (L == 0)
        return {};
    if (current.edge != 0) {
        auto it = m._edges.find(current.edge);
        if (it == m._edges.end())
            return {};
        const edge_info& e = it->second;
        // The upper bits give the point and the low 7 must be 0: 384 is point 3, while 390 leaves
        // 6 and gives nothing. Comparing i + 2 with the size avoids a subtraction that could wrap
        // on a short edge.
        const std::size_t i = current.index >> 7;
        if ((current.index & 0x7F) != 0 || i < 1 || i + 2 > e.points.size())
            return {};
        return selector{m, box, L, e.points[i], current.edge}.edge_case(current.edge, e, i);
    }
    if (current.index == 0)
        return {};
    auto it = m._vertices.find(current.index);
    if (it == m._vertices.end())
        return {};
    return selector{m, box, L, it->second.attr, 0}.vertex_case(current.index);
}

} // namespace vorn::fix
