/*
 * Scores how far apart two trees run by walking both from their roots at once. resample_arbor
 * first lays each tree out so that a node with a single successor is directly followed by it, and
 * cuts long edges. arbor_distance fills a table with one cell per pair of nodes, from the ends
 * back to the roots, and steps to the next index on the strength of that layout. dist_all does
 * this for each pair of files in parallel, a file with itself included.
 */
#include "brief/dist.hh"

#include "vorn/assert.hh"
#include "vorn/cli.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <omp.h>
#include <ostream>
#include <sstream>
#include <unistd.h>

namespace vorn::brief {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

double node_dist(const ArborNode& a, const ArborNode& b)
{
    double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

// A node becomes a branch unless it has exactly one child, so a leaf is a branch with an empty
// list. Each child of a branch begins with a stub, a zero-length copy of the branch point: a fork
// at (3,0) leading to (4,0) and (4,1) gets two stubs at (3,0), each followed by its own chain.
resampled_tree resample_arbor(const ArborData& arbor, double r)
{
    const auto& nodes = arbor.nodes;
    std::size_t n = nodes.size();
    if (n == 0)
        throw reported_error("need one neuron per SWC file");
    std::vector<std::vector<std::size_t>> kids(n);
    for (std::size_t k = 0; k < n; k++) {
        // A root anywhere but at index 0 means a second tree in the file.
        bool root = nodes[k].par_id == -1;
        if (root != (k == 0))
            throw reported_error("need one neuron per SWC file");
        if (!root)
            kids[static_cast<std::size_t>(nodes[k].par_id)].push_back(k);
    }

    resampled_tree out;
    out.reserve(n);
    std::vector<std::uint64_t> out_index(n);
    auto append = [&](std::size_t k, std::int64_t parent) {
        ArborNode a;
        a.x = nodes[k].pos[0];
        a.y = nodes[k].pos[1];
        a.z = nodes[k].pos[2];
        a.parent = parent;
        a.branch = kids[k].size() != 1;
        if (a.branch)
            a.children.reserve(kids[k].size());
        out_index[k] = out.size();
        out.push_back(std::move(a));
    };
    append(0, -1);
    // Depth first, children in file order: a node with one child is then followed by its
    // child's chain, whatever order the file lists them in.
    std::vector<std::size_t> stack(kids[0].rbegin(), kids[0].rend());
    while (!stack.empty()) {
        std::size_t k = stack.back();
        stack.pop_back();
        auto p = static_cast<std::int64_t>(out_index[static_cast<std::size_t>(nodes[k].par_id)]);
        if (out[static_cast<std::size_t>(p)].branch) {
            ArborNode stub;
            const ArborNode& pn = out[static_cast<std::size_t>(p)];
            stub.x = pn.x;
            stub.y = pn.y;
            stub.z = pn.z;
            stub.parent = p;
            auto s = static_cast<std::int64_t>(out.size());
            // pn is not used from here on, because the push below may move the nodes: reserve(n)
            // does not count stubs and cut points.
            out[static_cast<std::size_t>(p)].children.push_back(static_cast<std::uint64_t>(s));
            out.push_back(std::move(stub));
            p = s;
        }
        const ArborNode& start = out[static_cast<std::size_t>(p)];
        double sx = start.x, sy = start.y, sz = start.z;
        const auto& q = nodes[k].pos;
        double dx = q[0] - sx, dy = q[1] - sy, dz = q[2] - sz;
        double l = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (l > r) {
            // Gives at least l / r pieces, so none is longer than r. With r = 1, length 2.2 gives
            // 2.7 and 3 pieces, length 2 gives 2.5 and 2 pieces, length 3 gives 3.5 and 4 pieces.
            double pieces = std::nearbyint(l / r + 0.5); // ties to even
            // Negated so that NaN is refused too, along with infinity (from r = 0) and counts too
            // large for the 32-bit conversion.
            if (!(pieces < 2147483647.0))
                throw reported_error("resampling step too small");
            auto kp = static_cast<std::int32_t>(pieces);
            for (std::int32_t j = 1; j < kp; j++) {
                ArborNode a;
                a.x = (j * q[0] + (kp - j) * sx) / kp;
                a.y = (j * q[1] + (kp - j) * sy) / kp;
                a.z = (j * q[2] + (kp - j) * sz) / kp;
                a.parent = p;
                p = static_cast<std::int64_t>(out.size());
                out.push_back(std::move(a));
            }
        }
        append(k, p);
        for (auto it = kids[k].rbegin(); it != kids[k].rend(); ++it)
            stack.push_back(*it);
    }

    // Backwards, so that everything below a node is finished first. len is the edge to the parent,
    // sub the total length below: points at 0, 1 and 3 on a line get len 0, 1, 2 and sub 3, 2, 0.
    for (std::size_t k = out.size(); k-- > 0;) {
        ArborNode& a = out[k];
        a.len = a.parent == -1 ? 0 : node_dist(a, out[static_cast<std::size_t>(a.parent)]);
        if (a.branch) {
            a.sub = 0;
            for (auto c : a.children)
                a.sub += out[c].sub + out[c].len;
        } else {
            // Index k + 1 exists, because the last node is a leaf and takes the other path.
            a.sub = out[k + 1].sub + out[k + 1].len;
        }
    }
    return out;
}

// Each distance comes from the squared length of a difference expanded into dot products. When
// the point lies on the edge or at its far end, as every node of a tree compared with itself
// does, the terms cancel and rounding can leave a tiny negative value; its square root would be
// NaN, which no candidate cost can beat and which spreads to every cell above. Such a value is
// taken as 0, the distance it stands for.
std::pair<double, double> seg_dist(const ArborNode& p, const ArborNode& q, const ArborNode& pa,
                                   const ArborNode& qb, double la, double lb)
{
    double vx = q.x - p.x, vy = q.y - p.y, vz = q.z - p.z;
    double h = vx * vx + vy * vy + vz * vz;
    double pv = (pa.x - p.x) * vx + (pa.y - p.y) * vy + (pa.z - p.z) * vz;
    // t is where q projects onto the edge, 0 at p and 1 at pa. For p = (0,0), pa = (4,0), q =
    // (1,2): h = 5, pv = 4, t = 0.25, the squared distance is 1 + 5 - 2 = 4, and to_a is 2.
    double t = pv / la / la;
    double to_a;
    // A root or stub has an edge of length 0, so t is 0 / 0, which is NaN, and the distance to p
    // itself is used.
    if (std::isnan(t) || t < 0) {
        to_a = std::sqrt(h);
    } else if (t > 1) {
        double s2 = la * la + h - 2 * pv;
        to_a = s2 < 0 ? 0 : std::sqrt(s2);
    } else {
        double s2 = t * t * la * la + h - 2 * t * pv;
        to_a = s2 < 0 ? 0 : std::sqrt(s2);
    }
    double qv = (qb.x - q.x) * vx + (qb.y - q.y) * vy + (qb.z - q.z) * vz;
    // The same projection for p onto the edge q-qb; v still points from p to q, hence the minus.
    double s = -qv / lb / lb;
    double to_b;
    if (std::isnan(s) || s < 0) {
        to_b = std::sqrt(h);
    } else if (s > 1) {
        double s2 = lb * lb + h + 2 * qv;
        to_b = s2 < 0 ? 0 : std::sqrt(s2);
    } else {
        double s2 = s * s * lb * lb + h + 2 * s * qv;
        to_b = s2 < 0 ? 0 : std::sqrt(s2);
    }
    return {to_a, to_b};
}

namespace {

// The best result for what lies below node a of one tree and node b of the other once the two are
// paired. cost sums edge length times distance. match and nomatch divide the length below both
// nodes, so apart from rounding they add up to an.sub + bn.sub.
struct DistCell {
    double cost = 0;
    double match = 0;
    double nomatch = 0;
    // ua is the cost of leaving all below a unmatched, each edge charged its length times its
    // distance from point b. ub is the same for the edges below b, measured from point a.
    double ua = 0;
    double ub = 0;
    double to_seg_a = 0;
    double to_seg_b = 0;
    // The successor pair (bti, btj); with bti all ones, btj indexes the list of successor
    // pairs (all ones: the empty list).
    std::uint64_t bti = 0;
    std::uint64_t btj = 0;
};

using pair_list = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The table, its size checked before it is allocated: a size that overflows, or exceeds the
// machine's memory, is refused with a message rather than ending in an allocation failure.
std::unique_ptr<DistCell[]> make_table(std::size_t na, std::size_t nb)
{
    auto too_large = [&]() {
        std::ostringstream m;
        m << "distance table too large: " << na << " x " << nb << " cells";
        throw reported_error(m.str());
    };
    constexpr std::size_t max_cells = SIZE_MAX / sizeof(DistCell);
    // Dividing finds the overflow before the product is formed.
    if (na != 0 && nb > max_cells / na)
        too_large();
    // A cell has nine 8-byte members, so two trees of 10000 nodes need 7.2 GB.
    std::size_t bytes = na * nb * sizeof(DistCell);
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0 &&
        bytes / static_cast<std::size_t>(page) > static_cast<std::size_t>(pages))
        too_large();
    try {
        return std::unique_ptr<DistCell[]>(new DistCell[na * nb]);
    } catch (const std::bad_alloc&) {
        too_large();
    }
    return nullptr;
}

} // namespace

dist_result arbor_distance(const resampled_tree& A, const resampled_tree& B, pair_list* pairs)
{
    std::size_t na = A.size(), nb = B.size();
    vorn_assert(na > 0 && nb > 0); // resampling refuses empty trees
    auto table = make_table(na, nb);
    std::vector<pair_list> lists;
    auto cell = [&](std::size_t a, std::size_t b) -> DistCell& { return table[a * nb + b]; };

    // A cell reads cells with a larger a, a larger b or both; counting down has finished those.
    for (std::size_t a = na; a-- > 0;) {
        const ArborNode& an = A[a];
        const ArborNode& apar = an.parent == -1 ? an : A[static_cast<std::size_t>(an.parent)];
        for (std::size_t b = nb; b-- > 0;) {
            const ArborNode& bn = B[b];
            const ArborNode& bpar = bn.parent == -1 ? bn : B[static_cast<std::size_t>(bn.parent)];
            DistCell& c = cell(a, b);
            std::tie(c.to_seg_a, c.to_seg_b) = seg_dist(an, bn, apar, bpar, an.len, bn.len);
            if (!an.branch) {
                const DistCell& n = cell(a + 1, b);
                c.ua = n.ua + A[a + 1].len * n.to_seg_a;
            } else {
                c.ua = 0;
                // The children are stubs of length 0, so no edge of their own is added.
                for (auto ch : an.children)
                    c.ua += cell(ch, b).ua;
            }
            if (!bn.branch) {
                const DistCell& n = cell(a, b + 1);
                c.ub = n.ub + B[b + 1].len * n.to_seg_b;
            } else {
                c.ub = 0;
                for (auto ch : bn.children)
                    c.ub += cell(a, ch).ub;
            }
            c.cost = inf;
            // The comparison is strict, so on a tie the candidate tried first stays, and the order
            // of the calls below shapes the result. Two parallel edges of length 2, one unit
            // apart, cost 4 whether matched or not; as stop comes last, match is 4 and nomatch 0.
            auto take = [&](double cost, double match, double nomatch, std::uint64_t bti,
                            std::uint64_t btj) {
                if (cost < c.cost) {
                    c.cost = cost;
                    c.match = match;
                    c.nomatch = nomatch;
                    c.bti = bti;
                    c.btj = btj;
                }
            };
            auto advance_a = [&]() {
                const DistCell& n = cell(a + 1, b);
                take(n.cost + A[a + 1].len * n.to_seg_a, n.match + A[a + 1].len, n.nomatch, a + 1,
                     b);
            };
            auto advance_b = [&]() {
                const DistCell& n = cell(a, b + 1);
                take(n.cost + B[b + 1].len * n.to_seg_b, n.match + B[b + 1].len, n.nomatch, a,
                     b + 1);
            };
            // Lets b go on with one child of a while the other children stay unmatched. v is the
            // child's cost minus that of leaving it and b's side unmatched, so the lowest v wins.
            // A leaf has no child to offer and adds no candidate.
            auto branch_a = [&]() {
                double best = inf;
                std::uint64_t cs = 0;
                for (auto ch : an.children) {
                    const DistCell& n = cell(ch, b);
                    double v = n.cost - n.ua - c.ub;
                    if (v < best) {
                        best = v;
                        cs = ch;
                    }
                }
                if (best == inf)
                    return;
                const DistCell& n = cell(cs, b);
                // The siblings' length goes to nomatch: with an.sub 10 and a chosen child of sub
                // 6, that is 4.
                take(best + c.ua + c.ub, n.match, n.nomatch + an.sub - A[cs].sub, cs, b);
            };
            auto branch_b = [&]() {
                double best = inf;
                std::uint64_t cs = 0;
                for (auto ch : bn.children) {
                    const DistCell& n = cell(a, ch);
                    double v = n.cost - c.ua - n.ub;
                    if (v < best) {
                        best = v;
                        cs = ch;
                    }
                }
                if (best == inf)
                    return;
                const DistCell& n = cell(a, cs);
                take(best + c.ua + c.ub, n.match, n.nomatch + bn.sub - B[cs].sub, a, cs);
            };
            auto stop = [&]() { take(c.ua + c.ub, 0, an.sub + bn.sub, SIZE_MAX, SIZE_MAX); };
            // Pairs the children of two branches one to one. x is the change in cost against
            // leaving both children unmatched; pairs are taken greedily from the lowest x, and
            // children left over stay unmatched.
            auto matching = [&]() {
                struct entry {
                    double x;
                    std::uint64_t ca, cb;
                };
                std::vector<entry> es;
                for (auto ca : an.children)
                    for (auto cb : bn.children) {
                        const DistCell& n = cell(ca, cb);
                        es.push_back({n.cost - cell(ca, b).ua - cell(a, cb).ub, ca, cb});
                    }
                std::stable_sort(es.begin(), es.end(),
                                 [](const entry& l, const entry& r) { return l.x < r.x; });
                std::vector<std::uint64_t> used_a, used_b;
                pair_list chosen;
                double s = 0, match = 0, nomatch = an.sub + bn.sub;
                for (auto& e : es) {
                    // The list is sorted, so the first positive x ends the search. Zero is still
                    // taken, which counts the length as matched when the cost is equal.
                    if (!(e.x <= 0))
                        break;
                    if (std::find(used_a.begin(), used_a.end(), e.ca) != used_a.end() ||
                        std::find(used_b.begin(), used_b.end(), e.cb) != used_b.end())
                        continue;
                    used_a.push_back(e.ca);
                    used_b.push_back(e.cb);
                    s += e.x;
                    const DistCell& n = cell(e.ca, e.cb);
                    match += n.match;
                    // Swaps the pair's full length for its own unmatched part: from 9, a pair with
                    // subs 3 and 3 and nomatch 1 leaves 4.
                    nomatch += n.nomatch - A[e.ca].sub - B[e.cb].sub;
                    chosen.emplace_back(e.ca, e.cb);
                }
                double cost = c.ua + c.ub + s;
                if (cost < c.cost) {
                    std::uint64_t idx = SIZE_MAX;
                    if (!chosen.empty()) {
                        idx = lists.size();
                        lists.push_back(std::move(chosen));
                    }
                    take(cost, match, nomatch, SIZE_MAX, idx);
                }
            };
            // Only a node that is no branch has its successor at index + 1, so the kinds of both
            // nodes decide which moves are allowed. For two leaves, matching has no entries and
            // gives cost 0.
            if (!an.branch && !bn.branch) {
                advance_a();
                advance_b();
                stop();
            } else if (an.branch && !bn.branch) {
                advance_b();
                branch_a();
                stop();
            } else if (!an.branch && bn.branch) {
                advance_a();
                branch_b();
                stop();
            } else {
                matching();
                stop();
            }
        }
    }

    const DistCell& top = cell(0, 0);
    dist_result res{top.cost, top.match, top.nomatch};
    if (pairs) {
        pairs->clear();
        // Follows the stored choices from the two roots. An empty list ends a path, and a pair is
        // written before its successors.
        std::deque<std::pair<std::uint64_t, std::uint64_t>> queue{{0, 0}};
        while (!queue.empty()) {
            auto pr = queue.front();
            queue.pop_front();
            pairs->push_back(pr);
            const DistCell& c = cell(pr.first, pr.second);
            if (c.bti != SIZE_MAX) {
                queue.emplace_back(c.bti, c.btj);
            } else if (c.btj != SIZE_MAX) {
                for (auto& s : lists[c.btj])
                    queue.push_back(s);
            }
        }
    }
    return res;
}

void dist_all(const std::vector<std::string>& files, double r, std::ostream& out, std::ostream& err)
{
    std::vector<resampled_tree> trees;
    trees.reserve(files.size());
    for (auto& f : files) {
        ArborData arbor;
        load_swc(arbor, f);
        trees.push_back(resample_arbor(arbor, r));
    }
    std::vector<std::size_t> order(trees.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t l, std::size_t r2) {
        return trees[l].size() > trees[r2].size();
    });
    out << "I\tJ\tScore\tMatch\tNoMatch\n";
    const auto count = static_cast<std::int64_t>(order.size());
    // An exception must not leave the parallel region; the first one is kept and thrown after.
    std::exception_ptr failure;
#pragma omp parallel
    {
        auto t = static_cast<std::int64_t>(omp_get_thread_num());
        auto nt = static_cast<std::int64_t>(omp_get_num_threads());
        // Row k holds count - k comparisons, so rows are dealt out in turn: with 7 trees and 3
        // threads, thread 0 takes rows 0, 3 and 6, which makes 7 + 4 + 1 = 12 of the 28
        // comparisons.
        for (std::int64_t k = t; k < count; k += nt) {
            std::size_t I = order[static_cast<std::size_t>(k)];
#pragma omp critical
            {
                err << "i = " << I << ": " << trees[I].size() << "\n";
            }
            for (std::int64_t m = k; m < count; m++) {
                std::size_t J = order[static_cast<std::size_t>(m)];
                try {
                    dist_result d = arbor_distance(trees[I], trees[J]);
                    // Built outside the lock and written whole. Unnamed critical sections share
                    // one lock, so rows do not mix, but their order varies with the threads.
                    std::ostringstream row;
                    row << I << '\t' << J << '\t' << d.score << '\t' << d.match << '\t' << d.nomatch
                        << '\n';
#pragma omp critical
                    {
                        out << row.str();
                    }
                } catch (const reported_error& e) {
                    // The table's message alone does not say which comparison it was.
                    auto named = std::make_exception_ptr(
                        reported_error(str_glue("cannot compare ", quoted(files[I]), " with ",
                                                quoted(files[J]), ": ", e.what())
                                           .str()));
#pragma omp critical
                    {
                        if (!failure)
                            failure = named;
                    }
                } catch (...) {
#pragma omp critical
                    {
                        if (!failure)
                            failure = std::current_exception();
                    }
                }
            }
        }
    }
    // A failed comparison does not stop the others; their rows are written before the error is
    // thrown.
    out.flush();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace vorn::brief
