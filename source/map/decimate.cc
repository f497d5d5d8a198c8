#include "map/decimate.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vorn::map {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t root_deg = 1'000'000;

point3 sub(const point3& a, const point3& b)
{
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

double dot(const point3& a, const point3& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

double cross2(const point3& a, const point3& b)
{
    double x = a[1] * b[2] - a[2] * b[1];
    double y = a[2] * b[0] - a[0] * b[2];
    double z = a[0] * b[1] - a[1] * b[0];
    return x * x + y * y + z * z;
}

// m projects onto the chord p-q (its ends included) and lies within h of its line.
bool near_chord(const point3& p, const point3& q, const point3& qp, double h2l2, const point3& m)
{
    if (dot(sub(p, m), qp) > 0 || dot(qp, sub(q, m)) < 0)
        return false;
    return !(cross2(sub(p, m), sub(q, m)) > h2l2);
}

} // namespace

double removal_cost(const point3& p, const point3& b, const point3& q, double d, double h,
                    const point3* removed, std::size_t nremoved, const point3* removed2,
                    std::size_t nremoved2)
{
    point3 qp = sub(q, p);
    double l2 = dot(qp, qp);
    if (l2 > d * d)
        return inf;
    if (dot(sub(p, b), qp) > 0 || dot(qp, sub(q, b)) < 0)
        return inf;
    double x2 = cross2(sub(p, b), sub(q, b));
    double h2l2 = h * h * l2;
    if (x2 > h2l2)
        return inf;
    for (std::size_t i = 0; i < nremoved; i++)
        if (!near_chord(p, q, qp, h2l2, removed[i]))
            return inf;
    for (std::size_t i = 0; i < nremoved2; i++)
        if (!near_chord(p, q, qp, h2l2, removed2[i]))
            return inf;
    return 0.5 * std::sqrt(x2);
}

namespace {

// One unbranched stretch, from a terminal or branch point (position 0) up through pass-through
// nodes to the first ancestor that is not one. The working chain is a linked list over the
// positions; a kept record's removed neighbours (the records it would have to keep near its
// chord) are exactly the positions strictly between its chain neighbours, so they need no list
// of their own.
class segment {
public:
    segment(const std::vector<swc_node>& nodes, const std::vector<std::int32_t>& deg,
            std::size_t start, double d, double h)
        : _d(d), _h(h)
    {
        std::size_t i = start;
        for (;;) {
            _idx.push_back(i);
            _pos.push_back(nodes[i].pos);
            if (_idx.size() > 1 && deg[i] != 2)
                break;
            i = static_cast<std::size_t>(nodes[i].par_id);
        }
        std::size_t k = _idx.size();
        _prev.resize(k);
        _next.resize(k);
        _cost.assign(k, inf);
        for (std::size_t j = 0; j < k; j++) {
            _prev[j] = j - 1; // wraps for the first record, which has no predecessor
            _next[j] = j + 1;
        }
    }

    // Removes records cheapest first, lowest position among equal costs, until no inner record
    // has a finite cost: the order a scan of the chain for its minimum would give, taken from a
    // binary heap. A record's older heap entries are skipped by their stamp.
    void run()
    {
        std::size_t k = _idx.size();
        _stamp.assign(k, 0);
        for (std::size_t j = 1; j + 1 < k; j++)
            update(j);
        while (!_heap.empty()) {
            std::pop_heap(_heap.begin(), _heap.end(), later);
            entry e = _heap.back();
            _heap.pop_back();
            if (e.stamp != _stamp[e.pos])
                continue;
            std::size_t b = e.pos;
            _stamp[b]++; // removed: no entry of it is valid any more
            std::size_t p = _prev[b], q = _next[b];
            _next[p] = q;
            _prev[q] = p;
            if (p != 0)
                update(p);
            if (q != k - 1)
                update(q);
        }
    }

    // Kept records: new_par of each kept node is the next kept node above it; the nodes between
    // are marked removed.
    void finish(const std::vector<swc_node>& nodes, std::vector<std::int64_t>& new_par,
                std::vector<char>& removed) const
    {
        std::size_t k = _idx.size();
        for (std::size_t u = 0; u + 1 < k; u = _next[u]) {
            std::size_t v = _next[u];
            new_par[_idx[u]] = static_cast<std::int64_t>(_idx[v]);
            for (std::size_t j = u + 1; j < v; j++)
                removed[_idx[j]] = 1;
        }
        (void)nodes;
    }

private:
    struct entry {
        double cost;
        std::size_t pos;
        std::uint32_t stamp;
    };
    // Heap order: the top is the smallest cost, the lowest position among equal costs.
    static bool later(const entry& l, const entry& r)
    {
        return l.cost > r.cost || (l.cost == r.cost && l.pos > r.pos);
    }

    void update(std::size_t b)
    {
        std::size_t p = _prev[b], q = _next[b];
        const point3* first = _pos.data() + p + 1;
        _cost[b] = removal_cost(_pos[p], _pos[b], _pos[q], _d, _h, first, b - p - 1,
                                _pos.data() + b + 1, q - b - 1);
        ++_stamp[b];
        if (_cost[b] != inf) {
            _heap.push_back({_cost[b], b, _stamp[b]});
            std::push_heap(_heap.begin(), _heap.end(), later);
        }
    }

    double _d, _h;
    std::vector<std::size_t> _idx;
    std::vector<point3> _pos;
    std::vector<std::size_t> _prev, _next;
    std::vector<double> _cost;
    std::vector<std::uint32_t> _stamp;
    std::vector<entry> _heap;
};

} // namespace

std::vector<swc_node> decimate(const JobData& job, double d, double h)
{
    const auto& nodes = job.nodes;
    std::size_t n = nodes.size();
    std::vector<std::int64_t> new_par(n, -1);
    std::vector<std::int32_t> deg(n, 0);
    std::vector<char> removed(n, 0);
    for (std::size_t i = 0; i < n; i++) {
        if (nodes[i].par_id == par_idx_null) {
            deg[i] += root_deg;
        } else {
            deg[static_cast<std::size_t>(nodes[i].par_id)]++;
            deg[i]++;
        }
    }
    for (std::size_t c = n; c-- > 0;) {
        vorn_assert(deg[c] != 0);
        if (deg[c] == 2 || deg[c] >= root_deg)
            continue;
        segment seg(nodes, deg, c, d, h);
        seg.run();
        seg.finish(nodes, new_par, removed);
    }
    std::vector<swc_node> out;
    for (std::size_t i = 0; i < n; i++) {
        if (removed[i])
            continue;
        swc_node copy = nodes[i];
        if (new_par[i] != -1) {
            // clang-format off
            vorn_assert(copy.par_id!=par_idx_null);
            // clang-format on
            copy.par_id = new_par[static_cast<std::size_t>(new_par[i])];
        }
        new_par[i] = static_cast<std::int64_t>(out.size());
        out.push_back(copy);
    }
    return out;
}

int filter_decimate(double d, double h, std::vector<JobData>& jobs)
{
    for (auto& job : jobs)
        job.nodes = decimate(job, d, h);
    return 0;
}

} // namespace vorn::map
