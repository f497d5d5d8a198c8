#include "brief-util.hh"
#include "brief/dist.hh"
#include "dist-reference.hh"
#include "vorn-test/seed.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/cli.hh"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>

namespace {

using namespace vorn::brief;
using vorn::test::arbor_of;
using vorn::test::reference_alignment;
using rows_t = std::vector<std::array<double, 4>>;

const double inf = std::numeric_limits<double>::infinity();

TEST(Resample, StepsAndStubs)
{
    ArborData edge = arbor_of({{0, 0, 0, -1}, {10, 0, 0, 0}});
    const std::pair<double, std::size_t> steps[] = {{inf, 2}, {10, 2}, {5, 3}, {2.5, 5}};
    for (auto [r, n] : steps) {
        auto t = resample_arbor(edge, r);
        EXPECT_EQ(t.size(), n) << r;
        EXPECT_EQ(t.front().sub, 10.0);
        EXPECT_FALSE(t.front().branch);
        EXPECT_TRUE(t.back().branch); // a leaf
    }
    auto t = resample_arbor(edge, 2.5);
    EXPECT_EQ(t[1].x, 2.5);
    EXPECT_EQ(t[3].x, 7.5);

    // A branch point with two children: itself and one stub per child at its position.
    ArborData fork = arbor_of({{0, 0, 0, -1}, {1, 0, 0, 0}, {2, 1, 0, 1}, {2, -1, 0, 1}});
    auto f = resample_arbor(fork, inf);
    ASSERT_EQ(f.size(), 6u);
    EXPECT_TRUE(f[1].branch);
    EXPECT_EQ(f[1].children, (std::vector<std::uint64_t>{2, 4}));
    for (auto s : f[1].children) {
        EXPECT_EQ(f[s].x, 1.0);
        EXPECT_EQ(f[s].len, 0.0);
        EXPECT_FALSE(f[s].branch);
    }
    EXPECT_NEAR(f[0].sub, 1 + 2 * std::sqrt(2.0), 1e-12);
}

TEST(Resample, OneNeuronPerFile)
{
    for (auto& rows : {std::vector<std::array<double, 4>>{{0, 0, 0, -1}, {1, 0, 0, -1}},
                       std::vector<std::array<double, 4>>{}}) {
        try {
            resample_arbor(arbor_of(rows), inf);
            ADD_FAILURE();
        } catch (const vorn::reported_error& e) {
            EXPECT_STREQ(e.what(), "need one neuron per SWC file");
        }
    }
}

TEST(ArborDistance, Table)
{
    ArborData e0 = arbor_of({{0, 0, 0, -1}, {10, 0, 0, 0}});
    ArborData e1 = arbor_of({{0, 1, 0, -1}, {10, 1, 0, 0}});
    struct row {
        const char* what;
        ArborData a, b;
        double step;
        dist_result expect;
    } rows[] = {
        {"same edge", e0, e0, inf, {0, 20, 0}},
        {"parallel edges", e0, e1, inf, {20, 20, 0}},
        {"parallel edges resampled", e0, e1, 2.5, {20, 20, 0}},
    };
    for (auto& r : rows) {
        auto d = arbor_distance(resample_arbor(r.a, r.step), resample_arbor(r.b, r.step));
        EXPECT_NEAR(d.score, r.expect.score, 1e-9) << r.what;
        EXPECT_NEAR(d.match, r.expect.match, 1e-9) << r.what;
        EXPECT_NEAR(d.nomatch, r.expect.nomatch, 1e-9) << r.what;
    }
}

TEST(ArborDistance, SelfComparisonAndListingOrder)
{
    // A branched tree, depth first, and the same tree listed breadth first.
    ArborData dfs = arbor_of({{0, 0, 0, -1},
                              {2, 0, 0, 0},
                              {4, 1, 0, 1},
                              {6, 2, 0, 2},
                              {4, -1, 0, 1},
                              {6, -3, 1, 4},
                              {3, 0, 2, 1}});
    ArborData bfs = arbor_of({{0, 0, 0, -1},
                              {2, 0, 0, 0},
                              {4, 1, 0, 1},
                              {4, -1, 0, 1},
                              {3, 0, 2, 1},
                              {6, 2, 0, 2},
                              {6, -3, 1, 3}});
    double cable = cable_length(dfs);
    auto self = arbor_distance(resample_arbor(dfs, 1), resample_arbor(dfs, 1));
    EXPECT_NEAR(self.score, 0, 1e-9);
    EXPECT_NEAR(self.match, 2 * cable, 1e-9);
    EXPECT_NEAR(self.nomatch, 0, 1e-9);
    ArborData moved = dfs;
    for (auto& n : moved.nodes)
        n.pos[2] += 0.5;
    for (double step : {inf, 1.5}) {
        auto a = arbor_distance(resample_arbor(dfs, step), resample_arbor(moved, step));
        auto b = arbor_distance(resample_arbor(bfs, step), resample_arbor(moved, step));
        EXPECT_EQ(a.score, b.score);
        EXPECT_EQ(a.match, b.match);
        EXPECT_EQ(a.nomatch, b.nomatch);
    }
}

// Distances to an edge: against a clamped projection, and exactly at the edge's ends, where the
// expanded squares cancel and rounding can leave a negative value under the root.
TEST(SegDist, MatchesProjectionAndStaysFiniteAtEdgeEnds)
{
    auto rng = vorn::test::seeded_rng();
    std::normal_distribution<double> coord(0, 7);
    auto point = [&] {
        ArborNode n;
        n.x = coord(rng);
        n.y = coord(rng);
        n.z = coord(rng);
        return n;
    };
    auto to_edge = [](const ArborNode& q, const ArborNode& p, const ArborNode& pa) {
        double dx = pa.x - p.x, dy = pa.y - p.y, dz = pa.z - p.z;
        double dd = dx * dx + dy * dy + dz * dz;
        double t =
            std::clamp(((q.x - p.x) * dx + (q.y - p.y) * dy + (q.z - p.z) * dz) / dd, 0.0, 1.0);
        return std::hypot(q.x - p.x - t * dx, q.y - p.y - t * dy, q.z - p.z - t * dz);
    };
    for (int i = 0; i < 2000; i++) {
        ArborNode p = point(), pa = point(), q = point(), qb = point();
        if (i % 2) {
            // Each node at the far end of the other's edge, as when a tree meets itself.
            q = pa;
            qb = p;
        }
        double la = std::hypot(p.x - pa.x, p.y - pa.y, p.z - pa.z);
        double lb = std::hypot(q.x - qb.x, q.y - qb.y, q.z - qb.z);
        auto [to_a, to_b] = seg_dist(p, q, pa, qb, la, lb);
        ASSERT_TRUE(std::isfinite(to_a) && std::isfinite(to_b)) << i;
        double scale = 1e-7 * (la + lb);
        EXPECT_NEAR(to_a, to_edge(q, p, pa), scale) << i;
        EXPECT_NEAR(to_b, to_edge(p, q, qb), scale) << i;
    }
    // A zero-length edge (a stub or a root) measures to its point.
    ArborNode p = point(), q = point();
    auto [to_a, to_b] = seg_dist(p, q, p, q, 0, 0);
    EXPECT_DOUBLE_EQ(to_a, std::hypot(q.x - p.x, q.y - p.y, q.z - p.z));
    EXPECT_DOUBLE_EQ(to_b, to_a);
}

ArborData load(const std::string& text)
{
    vorn::test::temp_dir dir;
    ArborData a;
    load_swc(a, dir.write("t.swc", text).string());
    return a;
}

TEST(ArborDistance, BranchedTreeAgainstItself)
{
    ArborData tree = load(vorn::test::branched_swc);
    double cable = cable_length(tree);
    EXPECT_NEAR(cable, 103.085, 1e-3);
    for (double step : {inf, 1.0, 0.3}) {
        auto t = resample_arbor(tree, step);
        auto d = arbor_distance(t, t);
        EXPECT_LT(std::abs(d.score), 1e-6) << step;
        EXPECT_NEAR(d.match, 2 * cable, 1e-9) << step;
        EXPECT_NEAR(d.nomatch, 0, 1e-9) << step;
    }
}

// A random tree listed depth first, children in their order: rows of (x, y, z, parent row), with
// branch points of two and of three children at several depths.
rows_t random_tree(std::mt19937& rng)
{
    std::normal_distribution<double> step(0, 4);
    std::discrete_distribution<int> kids({3, 5, 2, 1});
    for (;;) {
        rows_t rows;
        std::map<int, int> forks; // children count -> nodes with that many
        auto grow = [&](auto& self, double parent, int depth) -> void {
            const auto& p = parent < 0 ? std::array<double, 4>{0, 0, 0, -1}
                                       : rows[static_cast<std::size_t>(parent)];
            rows.push_back({p[0] + step(rng), p[1] + step(rng), p[2] + step(rng), parent});
            double self_row = static_cast<double>(rows.size() - 1);
            int n = depth == 0 ? 2 + static_cast<int>(rng() % 2) : depth > 6 ? 0 : kids(rng);
            forks[n]++;
            for (int c = 0; c < n; c++)
                self(self, self_row, depth + 1);
        };
        grow(grow, -1, 0);
        if (forks[2] > 0 && forks[3] > 0 && rows.size() >= 8 && rows.size() <= 40)
            return rows;
    }
}

// The same tree listed in another parent-before-child order that keeps each node's children in
// their order: breadth first, or picking the next node at random among those that may come next.
rows_t relisted(const rows_t& rows, std::mt19937* rng)
{
    std::vector<std::vector<std::size_t>> kids(rows.size());
    for (std::size_t k = 1; k < rows.size(); k++)
        kids[static_cast<std::size_t>(rows[k][3])].push_back(k);
    std::vector<std::size_t> order, next_kid(rows.size()), ready{0};
    while (!ready.empty()) {
        std::size_t pick = rng ? (*rng)() % ready.size() : 0;
        std::size_t k = ready[pick];
        ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(pick));
        order.push_back(k);
        // A node's first child may come once it is listed, a later child once its elder sibling
        // is.
        if (!kids[k].empty())
            ready.push_back(kids[k][0]);
        if (k != 0) {
            auto p = static_cast<std::size_t>(rows[k][3]);
            if (++next_kid[p] < kids[p].size())
                ready.push_back(kids[p][next_kid[p]]);
        }
    }
    std::vector<double> row_of(rows.size());
    for (std::size_t i = 0; i < order.size(); i++)
        row_of[order[i]] = static_cast<double>(i);
    rows_t out;
    for (std::size_t k : order) {
        auto r = rows[k];
        if (k != 0)
            r[3] = row_of[static_cast<std::size_t>(r[3])];
        out.push_back(r);
    }
    return out;
}

void expect_near_result(const dist_result& got, const dist_result& want, const std::string& what)
{
    auto tol = [](double v) { return 1e-7 * (1 + std::abs(v)); };
    EXPECT_NEAR(got.score, want.score, tol(want.score)) << what;
    EXPECT_NEAR(got.match, want.match, tol(want.match)) << what;
    EXPECT_NEAR(got.nomatch, want.nomatch, tol(want.nomatch)) << what;
}

// Random branched trees, each against a jittered copy of itself, against the next tree and
// against itself, with and without a step: the table against the direct recurrence, the lengths
// that every alignment accounts for, and the listing order of the file.
TEST(ArborDistance, RandomBranchedTreesAgainstReference)
{
    auto rng = vorn::test::seeded_rng();
    std::normal_distribution<double> jitter(0, 0.7);
    std::vector<rows_t> trees;
    for (int i = 0; i < 8; i++)
        trees.push_back(random_tree(rng));
    for (std::size_t i = 0; i < trees.size(); i++) {
        rows_t near = trees[i];
        for (auto& r : near)
            for (int d = 0; d < 3; d++)
                r[static_cast<std::size_t>(d)] += jitter(rng);
        ArborData a = arbor_of(trees[i]);
        const ArborData others[] = {arbor_of(near), arbor_of(trees[(i + 1) % trees.size()])};
        double cable_a = cable_length(a);
        for (double step : {inf, 2.0}) {
            std::string what = "tree " + std::to_string(i) + " step " + std::to_string(step);
            auto ra = resample_arbor(a, step);
            for (const ArborData& b : others) {
                auto rb = resample_arbor(b, step);
                dist_result d = arbor_distance(ra, rb);
                expect_near_result(d, reference_alignment(ra, rb).result(), what);
                EXPECT_NEAR(d.match + d.nomatch, cable_a + cable_length(b), 1e-9 * cable_a) << what;
                // Another listing of A resamples to the same tree, so the row is the same.
                for (std::mt19937* order : {static_cast<std::mt19937*>(nullptr), &rng}) {
                    dist_result o = arbor_distance(
                        resample_arbor(arbor_of(relisted(trees[i], order)), step), rb);
                    EXPECT_EQ(o.score, d.score) << what;
                    EXPECT_EQ(o.match, d.match) << what;
                    EXPECT_EQ(o.nomatch, d.nomatch) << what;
                }
            }
            dist_result self = arbor_distance(ra, ra);
            EXPECT_LT(std::abs(self.score), 1e-6 * cable_a) << what;
            EXPECT_NEAR(self.match, 2 * cable_a, 1e-9 * cable_a) << what;
            EXPECT_NEAR(self.nomatch, 0, 1e-9 * cable_a) << what;
        }
    }
}

TEST(ArborDistance, TableTooLargeIsRefusedBeforeAllocation)
{
    // 10^5 x 10^5 cells would take hundreds of gigabytes.
    resampled_tree chain(100000);
    for (std::size_t i = 0; i < chain.size(); i++) {
        chain[i].x = static_cast<double>(i);
        chain[i].parent = static_cast<std::int64_t>(i) - 1;
    }
    chain.back().branch = true;
    try {
        arbor_distance(chain, chain);
        ADD_FAILURE() << "no error";
    } catch (const vorn::reported_error& e) {
        EXPECT_STREQ(e.what(), "distance table too large: 100000 x 100000 cells");
    }
}

TEST(DistTest, Document)
{
    std::ostringstream out, err;
    dist_test(out, err);
    std::string doc = out.str();
    EXPECT_EQ(doc.rfind("\\documentclass{article}\n\\usepackage{tikz}\n\\usetikzlibrary{calc}\n"
                        "\\begin{document}\n\\begin{tikzpicture}\n",
                        0),
              0u);
    const std::string tail = "\\end{tikzpicture}\n\\end{document}\n";
    ASSERT_GT(doc.size(), tail.size());
    EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
    std::size_t pictures = 0;
    for (auto p = doc.find("\\begin{tikzpicture}"); p != std::string::npos;
         p = doc.find("\\begin{tikzpicture}", p + 1))
        pictures++;
    EXPECT_EQ(pictures, 19u);
    // Pair 2: a line of length 7 and its copy shifted by 1.
    auto second = doc.find("\\begin{tikzpicture}", doc.find("\\begin{tikzpicture}") + 1);
    std::string pic2 = doc.substr(second, doc.find("\\end{tikzpicture}", second) - second);
    EXPECT_NE(pic2.find("\\node at (0, 1cm) {14.000000};\n\\node at (0, .5cm) {14.000000};\n"
                        "\\node at (0, 0cm) {0.000000};\n"),
              std::string::npos);
    EXPECT_NE(pic2.find("\\draw[yshift=-0.110000cm,color=red] (0.000000cm,1.000000cm) "
                        "circle(.15cm);\n"),
              std::string::npos);
    EXPECT_NE(pic2.find("\\draw (0.000000cm,0.000000cm)--($(0.000000cm,1.000000cm)+(0, "
                        "-.11cm)$);\n"),
              std::string::npos);
    // Braces balance in every picture's lines.
    long depth = 0;
    for (char c : doc)
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    EXPECT_EQ(depth, 0);

    // The listing: leaves and branch points with "*", branch points with their stubs.
    std::string list = err.str();
    EXPECT_EQ(list.rfind("% 0: 0.000000,0.000000 - 0.000000 7.000000 -1 [\n"
                         "% 1: 1.000000,0.000000 - 1.000000 6.000000 0 [\n",
                         0),
              0u);
    EXPECT_NE(list.find("% 4: 7.000000,0.000000 * 3.000000 0.000000 3 [\n\n"), std::string::npos);
    // Pair 8's first tree, drawn depth first: point 3 (index 2) forks into two branches, each
    // starting at a stub at its position; point 4 forks again.
    EXPECT_NE(list.find("% 2: 3.000000,0.000000 * 2.000000 16.899495 1 [ 3 12\n"
                        "% 3: 3.000000,0.000000 - 0.000000 12.656854 2 [\n"
                        "% 4: 4.000000,0.000000 * 1.000000 11.656854 3 [ 5 8\n"),
              std::string::npos);
}

// The test trees as the listing on standard error gives them (positions to six digits), with
// each edge's length and the lengths below recomputed from the positions.
std::vector<resampled_tree> listed_trees(const std::string& listing)
{
    std::vector<resampled_tree> trees(1);
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            trees.emplace_back();
            continue;
        }
        std::istringstream l(line);
        std::string pct, index, kind, open;
        char comma;
        ArborNode n;
        double len, sub;
        l >> pct >> index >> n.x >> comma >> n.y >> kind >> len >> sub >> n.parent >> open;
        n.branch = kind == "*";
        for (std::uint64_t c; l >> c;)
            n.children.push_back(c);
        trees.back().push_back(n);
    }
    trees.pop_back(); // after the last tree's blank line
    for (auto& t : trees)
        for (std::size_t k = t.size(); k-- > 0;) {
            ArborNode& n = t[k];
            if (n.parent >= 0) {
                const ArborNode& p = t[static_cast<std::size_t>(n.parent)];
                n.len = std::hypot(n.x - p.x, n.y - p.y);
            }
            n.sub = reference_alignment::below(t, k);
        }
    return trees;
}

// Every picture's score, match and nomatch against the direct recurrence over the listed trees.
TEST(DistTest, PictureNumbersAgainstReference)
{
    std::ostringstream out, err;
    dist_test(out, err);
    auto trees = listed_trees(err.str());
    ASSERT_EQ(trees.size(), 38u);
    std::vector<dist_result> shown;
    const std::string doc = out.str();
    for (auto p = doc.find("\\node at (0, 1cm) {"); p != std::string::npos;
         p = doc.find("\\node at (0, 1cm) {", p + 1)) {
        double v[3];
        ASSERT_EQ(std::sscanf(doc.c_str() + p,
                              "\\node at (0, 1cm) {%lf};\n\\node at (0, .5cm) {%lf};\n"
                              "\\node at (0, 0cm) {%lf};",
                              &v[0], &v[1], &v[2]),
                  3);
        shown.push_back({v[0], v[1], v[2]});
    }
    ASSERT_EQ(shown.size(), 19u);
    for (std::size_t k = 0; k < shown.size(); k++) {
        const auto& a = trees[2 * k];
        const auto& b = trees[2 * k + 1];
        std::string what = "pair " + std::to_string(k + 1);
        dist_result want = reference_alignment(a, b).result();
        // Printed to six digits, from positions the listing rounds to six digits (pair 19).
        EXPECT_NEAR(shown[k].score, want.score, 1e-4) << what;
        EXPECT_NEAR(shown[k].match, want.match, 1e-4) << what;
        EXPECT_NEAR(shown[k].nomatch, want.nomatch, 1e-4) << what;
        EXPECT_NEAR(shown[k].match + shown[k].nomatch, a[0].sub + b[0].sub, 1e-4) << what;
    }
    // Pair 17 holds one tree twice.
    EXPECT_NEAR(shown[16].score, 0, 1e-6);
    EXPECT_NEAR(shown[16].match, 2 * trees[32][0].sub, 1e-5);
    EXPECT_NEAR(shown[16].nomatch, 0, 1e-6);
    // Every test tree against itself, as the program resamples it.
    for (std::size_t k = 0; k < trees.size(); k++) {
        auto d = arbor_distance(trees[k], trees[k]);
        EXPECT_LT(std::abs(d.score), 1e-6) << k;
        EXPECT_NEAR(d.match, 2 * trees[k][0].sub, 1e-9) << k;
        EXPECT_NEAR(d.nomatch, 0, 1e-9) << k;
    }
}

} // namespace
