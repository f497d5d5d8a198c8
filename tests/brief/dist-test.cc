#include "brief-util.hh"
#include "brief/dist.hh"
#include "vorn/cli.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace vorn::brief;
using vorn::test::arbor_of;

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

} // namespace
