/*
 * Measures the cable that two trees have in common. arbor_lengths turns parent links into child
 * lists and edge sums, and f1_walk then visits pairs of one reference node and one input node,
 * starting at (0, 0). A pair is evaluated only after the pairs below it, and its sums pass upwards
 * until the root pair's kids_sum is divided by the cable of both trees. Visited pairs and pairs
 * that were only looked up share one map, where state tells them apart.
 */
#include "brief/f1s.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <vector>

namespace vorn::brief {

aux_ptr arbor_lengths(const ArborData& tree)
{
    std::size_t n = tree.nodes.size();
    aux_ptr aux(new AuxData[n]);
    // Going from the last node to the first needs each parent to stand before its children:
    // subtree_len of k is then complete when it is added to the parent. In a chain with edges 3
    // and 4, node 2 adds 4 to node 1, and node 1 adds 3 + 4 = 7 to the root. Inserting at the
    // front leaves the siblings in ascending order.
    for (std::size_t k = n; k-- > 0;) {
        std::int64_t p = tree.nodes[k].par_id;
        if (p == -1)
            continue;
        auto up = static_cast<std::size_t>(p);
        aux[k].next_sibling = aux[up].first_child;
        aux[up].first_child = static_cast<std::uint32_t>(k);
        aux[k].parent_len = distance(tree.nodes[k].pos, tree.nodes[up].pos);
        aux[up].subtree_len += aux[k].parent_len + aux[k].subtree_len;
    }
    return aux;
}

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t none = UINT32_MAX;

// kids_sum is the cable matched below the pair, via_in and via_ref the best sum when one tree
// alone may also step down, and the with_ sums add the edges above the pair. state is 0 for new, 1
// once the pairs below are pushed, 2 when done, and 999 for a record made by lookup.
struct PairData {
    double kids_sum = 0;
    double via_in = 0;
    double via_ref = 0;
    double with_in_edge = 0;
    double with_ref_edge = 0;
    double with_edges = 0;
    // NaN means that the distances have not been computed yet.
    double dist = std::numeric_limits<double>::quiet_NaN();
    // Both segment distances are always set when dist is: +infinity where the edge is too short
    // to project onto (a root's, or one of 0.1 or less), as for a projection outside the edge.
    double to_ref_seg = inf;
    double to_in_seg = inf;
    std::uint16_t state = 0;
};

struct PairHash {
    std::size_t operator()(std::uint64_t key) const noexcept
    {
        // The reference index is the low half of the key, the input index the high half. Pair (1,
        // 2) hashes to 19 ^ 2 = 17; the map still compares whole keys, so a shared hash does not
        // merge pairs.
        std::uint64_t i = key & 0xffff'ffffu, j = key >> 32;
        return static_cast<std::size_t>((i * 19) ^ j);
    }
};

std::uint64_t pair_key(std::uint32_t i, std::uint32_t j)
{
    return static_cast<std::uint64_t>(i) | (static_cast<std::uint64_t>(j) << 32);
}

// The distance from point q to the edge from p towards its parent pp (length len); +infinity
// when q projects outside the edge by more than 0.01.
double to_segment(const std::array<double, 3>& p, const std::array<double, 3>& pp, double len,
                  const std::array<double, 3>& q)
{
    std::array<double, 3> u, w;
    for (int a = 0; a < 3; a++) {
        u[a] = (pp[a] - p[a]) / len;
        w[a] = q[a] - p[a];
    }
    // t is the position along the edge, 0 at p and len at pp. For an edge from (0, 0, 0) to (10,
    // 0, 0), the point (4, 3, 0) has t = 4 and distance 3, while (11, 0, 0) has t = 11 and gives
    // infinity.
    double t = w[0] * u[0] + w[1] * u[1] + w[2] * u[2];
    if (t < -0.01 || t > len + 0.01)
        return inf;
    double s = 0;
    for (int a = 0; a < 3; a++) {
        double d = w[a] - t * u[a];
        s += d * d;
    }
    return std::sqrt(s);
}

class f1_walk {
public:
    f1_walk(const ArborData& ref, const AuxData* raux, const ArborData& in, const AuxData* iaux)
        : _r(ref), _ra(raux), _t(in), _ta(iaux)
    {
    }

    // A depth-first walk with its own stack, so deep trees do not use up the call stack. A pair
    // stays on the stack while the pairs pushed above it are finished, then comes up again in
    // state 1 to be evaluated. A pair pushed more than once is worked out once; its other copies
    // are popped in state 2.
    double run()
    {
        push_pair(pair_key(0, 0));
        while (!_stack.empty()) {
            std::uint64_t key = _stack.back();
            // This reference survives the insertions made by push_pair and lookup, because
            // unordered_map never moves its elements.
            PairData& p = _pairs[key];
            auto i = static_cast<std::uint32_t>(key & 0xffff'ffffu);
            auto j = static_cast<std::uint32_t>(key >> 32);
            if (p.state == 2) {
                _stack.pop_back();
            } else if (p.state == 0) {
                double d = pair_distance(i, j, p);
                if (d <= 100) {
                    p.state = 1;
                    for (auto a = _ra[i].first_child; a != none; a = _ra[a].next_sibling)
                        for (auto b = _ta[j].first_child; b != none; b = _ta[b].next_sibling)
                            push_pair(pair_key(a, b));
                    for (auto a = _ra[i].first_child; a != none; a = _ra[a].next_sibling)
                        push_pair(pair_key(a, j));
                    for (auto b = _ta[j].first_child; b != none; b = _ta[b].next_sibling)
                        push_pair(pair_key(i, b));
                } else {
                    p.state = 2;
                    // Minus infinity keeps a pruned pair from winning any maximum above it, and
                    // evaluate takes only weights above 0 as candidates.
                    p.kids_sum = p.via_in = p.via_ref = -inf;
                    p.with_in_edge = p.with_ref_edge = p.with_edges = -inf;
                    _stack.pop_back();
                }
            } else {
                p.state = 2;
                evaluate(i, j, p);
                _stack.pop_back();
            }
        }
        // For two equal trees of one edge of length 5, pair (1, 1) counts both edges, so the score
        // is 10 / (5 + 5) = 1.
        return _pairs[pair_key(0, 0)].kids_sum / (_ra[0].subtree_len + _ta[0].subtree_len);
    }

private:
    void push_pair(std::uint64_t key)
    {
        auto [it, fresh] = _pairs.try_emplace(key);
        // Only the 999 of lookup is above 10. Such a record holds distances but no sums, so it
        // goes back to 0 to be visited in full.
        if (!fresh && it->second.state > 10)
            it->second.state = 0;
        _stack.push_back(key);
    }

    double pair_distance(std::uint32_t i, std::uint32_t j, PairData& p)
    {
        if (!std::isnan(p.dist))
            return p.dist;
        const auto& ri = _r.nodes[i].pos;
        const auto& tj = _t.nodes[j].pos;
        double c = distance(ri, tj);
        p.dist = c;
        // Nearly coinciding points count as lying on both edges, which also covers roots, as they
        // have no edge to project onto.
        if (c < 0.1) {
            p.to_ref_seg = p.to_in_seg = c;
            return c;
        }
        if (_ra[i].parent_len > 0.1) {
            const auto& rp = _r.nodes[static_cast<std::size_t>(_r.nodes[i].par_id)].pos;
            p.to_ref_seg = to_segment(ri, rp, _ra[i].parent_len, tj);
        }
        if (_ta[j].parent_len > 0.1) {
            const auto& tp = _t.nodes[static_cast<std::size_t>(_t.nodes[j].par_id)].pos;
            p.to_in_seg = to_segment(tj, tp, _ta[j].parent_len, ri);
        }
        return std::min({c, p.to_ref_seg, p.to_in_seg});
    }

    // The record of a pair whose distances are only looked up.
    PairData& lookup(std::uint32_t i, std::uint32_t j)
    {
        auto [it, fresh] = _pairs.try_emplace(pair_key(i, j));
        if (fresh)
            it->second.state = 999;
        pair_distance(i, j, it->second);
        return it->second;
    }

    // Needs the pairs (a, b), (a, j) and (i, b) of all children to be done already, which the push
    // order in run ensures.
    void evaluate(std::uint32_t i, std::uint32_t j, PairData& p)
    {
        _cands.clear();
        for (auto a = _ra[i].first_child; a != none; a = _ra[a].next_sibling)
            for (auto b = _ta[j].first_child; b != none; b = _ta[b].next_sibling) {
                double w = _pairs[pair_key(a, b)].with_edges;
                if (w > 0)
                    _cands.push_back({a, b, w});
            }
        double kids = 0;
        // Greedy matching: the heaviest pair is taken and every candidate sharing one of its
        // children is struck out, so a child is matched at most once. With weights 10 for (1, 1),
        // 9 for (1, 2), 8 for (2, 1) and 1 for (2, 2), it takes 10 and then 1.
        for (;;) {
            std::size_t best = SIZE_MAX;
            for (std::size_t k = 0; k < _cands.size(); k++)
                if (_cands[k].a != none && _cands[k].w > 0 &&
                    (best == SIZE_MAX || _cands[k].w > _cands[best].w))
                    best = k;
            if (best == SIZE_MAX)
                break;
            // Copied because the last candidate overwrites this slot, while the loop below still
            // needs both indices.
            cand_t taken = _cands[best];
            kids += taken.w;
            _cands[best] = _cands.back();
            _cands.pop_back();
            for (auto& c : _cands)
                if (c.a == taken.a || c.b == taken.b)
                    c.a = c.b = none;
        }
        p.kids_sum = kids;
        p.via_in = kids;
        for (auto b = _ta[j].first_child; b != none; b = _ta[b].next_sibling)
            p.via_in = std::max(p.via_in, _pairs[pair_key(i, b)].with_in_edge);
        p.via_ref = kids;
        for (auto a = _ra[i].first_child; a != none; a = _ra[a].next_sibling)
            p.via_ref = std::max(p.via_ref, _pairs[pair_key(a, j)].with_ref_edge);
        double best = std::max(p.via_in, p.via_ref);

        std::int64_t tpj = _t.nodes[j].par_id;
        // A root stands in as its own parent. Its edge length is 0, so nothing is added whatever
        // the lookup says.
        auto pj = static_cast<std::uint32_t>(tpj == -1 ? 0 : tpj);
        // The input edge counts when its upper end lies within 1.01 of the reference edge above i;
        // with_ref_edge applies the same test with the trees swapped.
        p.with_in_edge = best + (lookup(i, pj).to_ref_seg < 1.01 ? _ta[j].parent_len : 0);
        std::int64_t rpi = _r.nodes[i].par_id;
        auto pi = static_cast<std::uint32_t>(rpi == -1 ? 0 : rpi);
        p.with_ref_edge = best + (lookup(pi, j).to_in_seg < 1.01 ? _ra[i].parent_len : 0);
        p.with_edges =
            std::max(p.with_ref_edge + _ta[j].parent_len, p.with_in_edge + _ra[i].parent_len);
    }

    struct cand_t {
        std::uint32_t a, b;
        double w;
    };

    // The trees and their per-node data belong to the caller and must outlive the walk.
    const ArborData& _r;
    const AuxData* _ra;
    const ArborData& _t;
    const AuxData* _ta;
    std::unordered_map<std::uint64_t, PairData, PairHash> _pairs;
    std::vector<std::uint64_t> _stack;
    std::vector<cand_t> _cands;
};

} // namespace

double f1_value(const ArborData& ref, aux_ptr& ref_aux, const ArborData& input, aux_ptr& in_aux)
{
    std::size_t nr = ref.nodes.size(), nt = input.nodes.size();
    // clang-format off
    vorn_assert(nr<=0xffff'ffff);
    // Indices must fit the 32-bit halves of a pair key. At this limit the last index is
    // 0xffff'fffe, which leaves UINT32_MAX free as the end mark of child lists.
    vorn_assert(nt<=0xffff'ffff);
    // clang-format on
    vorn_assert(nr > 0 && nt > 0); // loading refuses files without nodes
    if (!ref_aux)
        ref_aux = arbor_lengths(ref);
    if (!in_aux)
        in_aux = arbor_lengths(input);
    f1_walk walk(ref, ref_aux.get(), input, in_aux.get());
    return walk.run();
}

std::pair<aux_ptr, aux_ptr> f1score(const ArborData& ref, aux_ptr ref_aux, const ArborData& input,
                                    aux_ptr in_aux, std::ostream& out)
{
    double v = f1_value(ref, ref_aux, input, in_aux);
    out << fixed_text(v, 6) << '\n';
    return {ref_aux, in_aux};
}

} // namespace vorn::brief
