/*
 * Counts, for each node, the nodes and the cable inside a sphere around it. sparsity first sorts
 * the nodes into cubic cells of side 32, chained through the next field of the result, and then
 * compares the nodes of a cell only with those of cells near enough to matter. write_sparsity puts
 * the two figures into the type and radius columns of an SWC copy of the input, relying on both
 * arrays having the same order.
 */
#include "brief/stats.hh"

#include "vorn/assert.hh"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <unordered_map>

namespace vorn::brief {

std::int32_t cell_of(double v)
{
    // The factor is 1/32, so cell q is centred on 32 * q: 15.9 falls in cell 0, 16 in cell 1 and
    // -16 in cell -1.
    double c = std::round(v * 0.03125); // halves away from zero
    // Coordinates beyond the range of a cell key share the outermost cells.
    c = std::clamp(c, -2147483647.0, 2147483647.0);
    return static_cast<std::int32_t>(c);
}

namespace {

struct CellKey {
    std::int32_t c[3];
    friend bool operator==(const CellKey&, const CellKey&) = default;
};

struct CellHash {
    std::size_t operator()(const CellKey& k) const noexcept
    {
        auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
        // Cell (1, 1, 0) gives 1 ^ 32768 = 32769. Cells with equal hashes are still told apart by
        // operator==.
        std::uint32_t h = u(k.c[0]) ^ (u(k.c[1]) << 15) ^ (u(k.c[2]) << 31);
        return static_cast<std::size_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(h)));
    }
};

// head starts the chain of the cell's nodes, -1 when empty. min and max are the tight box around
// those nodes; they start inverted at infinity so that the first node sets both.
struct Cell {
    std::uint64_t count = 0;
    std::int64_t head = -1;
    std::array<double, 3> min{std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity()};
    std::array<double, 3> max{-std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
};

double sq_dist(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// The grid box of key q on one axis overlaps (lo, hi) strictly.
bool grid_overlaps(double q, double lo, double hi)
{
    return lo < 32 * q + 16 && 32 * q - 16 < hi;
}

} // namespace

sparsity_result sparsity(const ArborData& arbor, double r)
{
    vorn_assert(r > 0 && std::isfinite(r));
    const auto& nodes = arbor.nodes;
    sparsity_result res;
    res.nodes.assign(nodes.size(), NodeAlt{});
    std::unordered_map<CellKey, Cell, CellHash> cells;
    for (std::size_t k = 0; k < nodes.size(); k++) {
        const auto& p = nodes[k].pos;
        CellKey key{{cell_of(p[0]), cell_of(p[1]), cell_of(p[2])}};
        Cell& c = cells[key];
        c.count++;
        res.nodes[k].next = c.head;
        c.head = static_cast<std::int64_t>(k);
        for (int a = 0; a < 3; a++) {
            c.min[a] = std::min(c.min[a], p[a]);
            c.max[a] = std::max(c.max[a], p[a]);
        }
        // This is the largest number of nodes in one cell, not in one sphere.
        res.max_count = std::max(res.max_count, c.count);
    }

    const double r2 = r * r;
    // Pointers into cells stay valid because the map is no longer changed from here on.
    std::vector<const Cell*> near;
    // mark[j] == i says that j lies in the sphere of node i. Each i is handled once, so old marks
    // never match and the array needs no clearing.
    std::vector<std::int64_t> mark(nodes.size(), -1);
    std::vector<std::size_t> nbrs;
    for (auto& [key, cell] : cells) {
        std::array<double, 3> lo, hi;
        for (int a = 0; a < 3; a++) {
            lo[a] = cell.min[a] - r;
            hi[a] = cell.max[a] + r;
        }
        auto box_overlaps = [&](const Cell& c) {
            // Strict comparisons suffice, since a node exactly r away is not counted either.
            for (int a = 0; a < 3; a++)
                if (!(lo[a] < c.max[a] && c.min[a] < hi[a]))
                    return false;
            return true;
        };
        // The cells whose grid box overlaps the grown box form a block of keys. When the block
        // holds more keys than there are cells, every cell is tested instead; both give the
        // cells whose nodes can lie within r.
        std::array<double, 3> qlo, qhi;
        // Held as a double because the product of three wide ranges could overflow an integer.
        double block = 1;
        for (int a = 0; a < 3; a++) {
            // The range is slightly too wide, and grid_overlaps trims it. For lo = -5 and hi = 40
            // it runs from -1 to 2, of which only 0 and 1 overlap.
            qlo[a] = std::floor((lo[a] - 16) / 32);
            qhi[a] = std::ceil((hi[a] + 16) / 32);
            block *= qhi[a] - qlo[a] + 1;
        }
        near.clear();
        if (block > static_cast<double>(cells.size())) {
            for (auto& [k2, c2] : cells) {
                bool grid = true;
                for (int a = 0; a < 3; a++)
                    grid = grid && grid_overlaps(k2.c[a], lo[a], hi[a]);
                if (grid && box_overlaps(c2))
                    near.push_back(&c2);
            }
        } else {
            for (double x = qlo[0]; x <= qhi[0]; x++) {
                if (!grid_overlaps(x, lo[0], hi[0]))
                    continue;
                for (double y = qlo[1]; y <= qhi[1]; y++) {
                    if (!grid_overlaps(y, lo[1], hi[1]))
                        continue;
                    for (double z = qlo[2]; z <= qhi[2]; z++) {
                        if (!grid_overlaps(z, lo[2], hi[2]))
                            continue;
                        CellKey k2{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                    static_cast<std::int32_t>(z)}};
                        auto it = cells.find(k2);
                        if (it != cells.end() && box_overlaps(it->second))
                            near.push_back(&it->second);
                    }
                }
            }
        }
        // The cell itself is among the near ones, so nodes sharing a cell are compared too.
        for (std::int64_t i = cell.head; i != -1; i = res.nodes[static_cast<std::size_t>(i)].next) {
            auto ui = static_cast<std::size_t>(i);
            const auto& pi = nodes[ui].pos;
            nbrs.clear();
            for (const Cell* c2 : near) {
                for (std::int64_t j = c2->head; j != -1;
                     j = res.nodes[static_cast<std::size_t>(j)].next) {
                    auto uj = static_cast<std::size_t>(j);
                    // The node itself has distance 0 and so is included in its own count.
                    if (r2 > sq_dist(pi, nodes[uj].pos)) {
                        nbrs.push_back(uj);
                        mark[uj] = i;
                    }
                }
            }
            double len = 0;
            // A second pass is needed because a parent may be marked after its child. An edge
            // counts in full when both ends are inside, and not at all otherwise. For a chain at
            // 0, 3 and 6 on a line with r = 5, the node at 0 gets nadj 2 and len 3.
            for (std::size_t j : nbrs) {
                std::int64_t p = nodes[j].par_id;
                // The test for -1 must come first, as a root has no parent to index with.
                if (p != -1 && mark[static_cast<std::size_t>(p)] == i)
                    len += distance(nodes[j].pos, nodes[static_cast<std::size_t>(p)].pos);
            }
            res.nodes[ui].nadj = static_cast<std::uint32_t>(nbrs.size());
            res.nodes[ui].len = len;
        }
    }
    return res;
}

void write_sparsity(const ArborData& arbor, const sparsity_result& res, std::ostream& out)
{
    swc_output writer(out);
    for (std::size_t k = 0; k < arbor.nodes.size(); k++) {
        // Works on a copy, so that the input tree keeps its own type and radius.
        swc_node n = arbor.nodes[k];
        n.type = static_cast<std::int32_t>(res.nodes[k].nadj);
        n.radius = res.nodes[k].len;
        // In memory par_id is an index into nodes, while the output needs the parent's id; -1
        // still marks a root.
        n.par_id = n.par_id == -1 ? -1 : arbor.nodes[static_cast<std::size_t>(n.par_id)].id;
        writer.node(n);
    }
}

} // namespace vorn::brief
