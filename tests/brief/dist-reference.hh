// The alignment of two resampled trees written out directly from its definition: a slow, memoised
// recursion over pairs of nodes that shares nothing with the table of arbor_distance but the
// trees' shape (branch flags, stubs, the node after a non-branch node). Edge lengths, subtree
// lengths and the traversal costs are summed afresh from the positions, and distances to an edge
// come from a clamped projection.
#pragma once

#include "brief/dist.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace vorn::test {

class reference_alignment {
public:
    using tree = brief::resampled_tree;

    reference_alignment(const tree& a, const tree& b) : _a(a), _b(b), _memo(a.size() * b.size()) {}

    brief::dist_result result() { return cell(0, 0); }

    // The total length of the edges below node k.
    static double below(const tree& t, std::size_t k)
    {
        double sum = 0;
        for (std::size_t c : kids(t, k))
            sum += edge(t, c) + below(t, c);
        return sum;
    }

private:
    static constexpr double inf = std::numeric_limits<double>::infinity();

    static std::vector<std::size_t> kids(const tree& t, std::size_t k)
    {
        if (!t[k].branch)
            return {k + 1};
        return {t[k].children.begin(), t[k].children.end()};
    }

    static double dist(const brief::ArborNode& p, const brief::ArborNode& q)
    {
        return std::hypot(p.x - q.x, p.y - q.y, p.z - q.z);
    }

    static double edge(const tree& t, std::size_t k)
    {
        return t[k].parent < 0 ? 0 : dist(t[k], t[static_cast<std::size_t>(t[k].parent)]);
    }

    // The distance from q to the segment from p to pa.
    static double to_edge(const brief::ArborNode& q, const brief::ArborNode& p,
                          const brief::ArborNode& pa)
    {
        double dx = pa.x - p.x, dy = pa.y - p.y, dz = pa.z - p.z;
        double wx = q.x - p.x, wy = q.y - p.y, wz = q.z - p.z;
        double dd = dx * dx + dy * dy + dz * dz;
        double t = dd == 0 ? 0 : std::clamp((wx * dx + wy * dy + wz * dz) / dd, 0.0, 1.0);
        return std::hypot(wx - t * dx, wy - t * dy, wz - t * dz);
    }

    static const brief::ArborNode& parent(const tree& t, std::size_t k)
    {
        return t[k].parent < 0 ? t[k] : t[static_cast<std::size_t>(t[k].parent)];
    }

    // Traversing every edge below x of tree t while the other tree stays at point q.
    static double sweep(const tree& t, std::size_t x, const brief::ArborNode& q)
    {
        double sum = 0;
        for (std::size_t c : kids(t, x))
            sum += edge(t, c) * to_edge(q, t[c], t[x]) + sweep(t, c, q);
        return sum;
    }

    double ua(std::size_t a, std::size_t b) const { return sweep(_a, a, _b[b]); }
    double ub(std::size_t a, std::size_t b) const { return sweep(_b, b, _a[a]); }

    struct candidate {
        double cost, match, nomatch;
    };

    brief::dist_result cell(std::size_t a, std::size_t b)
    {
        auto& m = _memo[a * _b.size() + b];
        if (!m)
            m = fill(a, b);
        return *m;
    }

    candidate advance_a(std::size_t a, std::size_t b)
    {
        auto n = cell(a + 1, b);
        double l = edge(_a, a + 1);
        return {n.score + l * to_edge(_b[b], _a[a + 1], _a[a]), n.match + l, n.nomatch};
    }

    candidate advance_b(std::size_t a, std::size_t b)
    {
        auto n = cell(a, b + 1);
        double l = edge(_b, b + 1);
        return {n.score + l * to_edge(_a[a], _b[b + 1], _b[b]), n.match + l, n.nomatch};
    }

    // One child branch of the branching node (a's when of_a, else b's) aligned with the other
    // node's subtree, the other child branches left unaligned.
    candidate branch_of(bool of_a, std::size_t a, std::size_t b)
    {
        const tree& t = of_a ? _a : _b;
        std::size_t k = of_a ? a : b;
        double best = inf;
        candidate out{inf, 0, 0};
        for (std::size_t c : kids(t, k)) {
            std::size_t ca = of_a ? c : a, cb = of_a ? b : c;
            auto n = cell(ca, cb);
            double v = n.score - ua(ca, b) - ub(a, cb);
            if (v < best) {
                best = v;
                out = {v + ua(a, b) + ub(a, b), n.match, n.nomatch + below(t, k) - below(t, c)};
            }
        }
        return out;
    }

    candidate matching(std::size_t a, std::size_t b)
    {
        struct entry {
            double x;
            std::size_t ca, cb;
        };
        std::vector<entry> entries;
        for (std::size_t ca : kids(_a, a))
            for (std::size_t cb : kids(_b, b))
                entries.push_back({cell(ca, cb).score - ua(ca, b) - ub(a, cb), ca, cb});
        std::stable_sort(entries.begin(), entries.end(),
                         [](const entry& l, const entry& r) { return l.x < r.x; });
        std::vector<bool> used_a(_a.size()), used_b(_b.size());
        candidate out{ua(a, b) + ub(a, b), 0, below(_a, a) + below(_b, b)};
        for (const entry& e : entries) {
            if (e.x > 0)
                break;
            if (used_a[e.ca] || used_b[e.cb])
                continue;
            used_a[e.ca] = used_b[e.cb] = true;
            auto n = cell(e.ca, e.cb);
            out.cost += e.x;
            out.match += n.match;
            out.nomatch += n.nomatch - below(_a, e.ca) - below(_b, e.cb);
        }
        return out;
    }

    brief::dist_result fill(std::size_t a, std::size_t b)
    {
        std::vector<candidate> tried;
        bool ba = _a[a].branch, bb = _b[b].branch;
        if (!ba && !bb) {
            tried = {advance_a(a, b), advance_b(a, b)};
        } else if (ba && !bb) {
            tried = {advance_b(a, b), branch_of(true, a, b)};
        } else if (!ba && bb) {
            tried = {advance_a(a, b), branch_of(false, a, b)};
        } else {
            tried = {matching(a, b)};
        }
        tried.push_back({ua(a, b) + ub(a, b), 0, below(_a, a) + below(_b, b)}); // stop
        candidate best{inf, 0, 0};
        for (const candidate& c : tried)
            if (c.cost < best.cost)
                best = c;
        return {best.cost, best.match, best.nomatch};
    }

    const tree& _a;
    const tree& _b;
    std::vector<std::optional<brief::dist_result>> _memo;
};

} // namespace vorn::test
