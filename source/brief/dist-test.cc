/*
 * Runs the tree distance on small built-in planar trees and writes a LaTeX document with one TikZ
 * picture per pair. The texts are parsed once at start-up into test_arbors. dist_test turns each
 * into an ArborData, resamples it and hands the results two by two to draw_pair, which computes
 * the distance and draws both trees with their paired points joined. A listing of the resampled
 * nodes goes to the second stream. No expected values are kept here; a change shows in the two
 * outputs.
 */
#include "brief/dist.hh"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ios>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::brief {

namespace {

// One point of a planar test tree; parent is the 1-based number of its parent point, -1 for the
// root.
struct TestNode {
    double x, y;
    std::int32_t parent;
};

// The test trees, two per pair. Points are "x,y"; a point's parent is the point before it unless
// "->k" names point k.
const char* const test_tree_texts[] = {
    // points shifted along a line; a parallel offset; zigzags against lines and each other
    "0,0 1,0 3,0 4,0 7,0",
    "0,0 3,0 4,0 6,0 7,0",
    "0,0 1,0 3,0 4,0 7,0",
    "0,1 3,1 4,1 6,1 7,1",
    "0,0 1,0 3,0 4,0 7,0",
    "0,0.5 1,1.5 2,0.5 3,1.5 4,0.5 5,1.5 6,0.5 7,1.5",
    "0,0.5 1,1.5 2,0.5 3,1.5 4,0.5 5,1.5 6,0.5 7,1.5",
    "0,0.5 1,-0.5 2,0.5 3,-0.5 4,0.5 5,-0.5 6,0.5 7,-0.5",
    "0,-0.5 1,0.5 2,-0.5 3,0.5 4,-0.5 5,0.5 6,-0.5 7,0.5",
    "0,0.5 1,1.5 2,0.5 3,1.5 4,0.5 5,1.5 6,0.5 7,1.5",
    // trees of different extent
    "0,0 1,0 3,0 4,0",
    "0,1 3,1 4,1 6,1 7,1 8,1",
    "0,0 1,0 3,0 4,0",
    "0,1 3,1 4,1 6,1 6,0 7,0",
    // side branches in one tree only, or bent differently
    "0,0 1,0 3,0 4,0 4,1->3 6,3 7,-3->4 8,-4 7,0->4 8,0 10,0",
    "0,0 2,0 3,0 4,0 4,-1->3 5,-2 7,-4 6,2->4 7,3 7,0->4 8,0 10,0",
    "0,0 2,0 3,0 4,1 5,2 6,3 5,0->3 6,0 9,0 10,0",
    "0,0 2,0 4,0 6,2 7,3 7,0->3 8,0 10,0",
    "0,0 2,0 3,0 4,1 6,3 5,0->3 6,0 9,0 10,0",
    "0,0 2,0 4,0 7,0 8,0 10,0",
    "-2,-1 0,1 2,-1",
    "-2,-1.5 0,-1 2,-1.5",
    "0,0 6,0",
    "0,0.5 2,0.5 3,2 4,0.5 6,0.5",
    "0,0 6,0",
    "0,0.5 2,0.5 3,2 6,2",
    "0,0 4,0 6,4",
    "0,0.5 2,0.5 3,2 4.5,5",
    "0,0 2,0 3,0 4,0 6,0 4,1->3 5,2",
    "0,0 1,0 2,1 3,2 3,0->2 6,0",
    "0,0 2,0 3,0 4,0 6,0 4,1->3 5,2",
    "0,0 1,0 2,0 3,0 6,0 3,1->3 4,2",
    "0,0 1,0 2,0 3,0 6,0 3,1->3 4,2",
    "0,0 1,0 2,0 3,0 6,0 3,1->3 4,2",
    // a tight fork
    "0,0 2,0 3,0 4,0 6,0",
    "0,0 2,0 3,0 3,1 3,3",
    // two noisy versions of one branched tree
    "0,0 1.5,0.199219 2,0.0976562 3.19922,0.199219 4,-0.0976562 5,1 6.5,2.59766 8,4.19922 "
    "8.59766,5.19922 4.5,0.0976562->5 6.5,0.199219 7.5,0 8.5,0.0976562 10,0.0976562",
    "0.0976562,-0.0976562 0.699219,0 1.69922,0.199219 2,0.0976562 2.89844,0.199219 "
    "3.79688,0.0976562 4.89844,0 5.39844,-0.0976562 4.5,0.796875->6 5.5,1.89844 7,3.39844 "
    "7.89844,4.39844 8.69922,5.59766 6.19922,-0.796875->8 7.5,-1.89844 8.59766,-3.19922 "
    "6.89844,0->8 7.89844,-0.199219 8.29688,-0.0976562 9.59766,0",
};

// Relies on the exact format: one comma inside a point, blanks only between points. In "4,1->3"
// strtod ends y at the '-', so the arrow is still there to be tested.
std::vector<TestNode> parse_test_tree(const char* text)
{
    std::vector<TestNode> tree;
    const char* p = text;
    while (*p) {
        char* end;
        TestNode n;
        n.x = std::strtod(p, &end);
        p = end + 1; // the comma
        n.y = std::strtod(p, &end);
        p = end;
        // The count of points read so far is also the 1-based number of the point before this one:
        // the third point finds size 2 and gets parent 2.
        n.parent = tree.empty() ? -1 : static_cast<std::int32_t>(tree.size());
        if (p[0] == '-' && p[1] == '>') {
            n.parent = static_cast<std::int32_t>(std::strtol(p + 2, &end, 10));
            p = end;
        }
        while (*p == ' ')
            p++;
        tree.push_back(n);
    }
    return tree;
}

std::vector<std::vector<TestNode>> init_test_arbors()
{
    std::vector<std::vector<TestNode>> trees;
    for (const char* t : test_tree_texts)
        trees.push_back(parse_test_tree(t));
    return trees;
}

const std::vector<std::vector<TestNode>> test_arbors = init_test_arbors();

ArborData test_arbor_data(const std::vector<TestNode>& tree)
{
    ArborData a;
    for (std::size_t k = 0; k < tree.size(); k++) {
        swc_node n;
        n.id = static_cast<std::int64_t>(k + 1);
        n.type = 0;
        n.pos = {tree[k].x, tree[k].y, 0};
        n.radius = 1;
        // From 1-based number to index, so "->3" becomes 2. The ids stay 1-based, but par_id must
        // be an index, as load_swc leaves it.
        n.par_id = tree[k].parent == -1 ? -1 : tree[k].parent - 1;
        a.id_index.emplace(n.id, k);
        a.nodes.push_back(n);
    }
    return a;
}

void draw_pair(std::ostream& out, const resampled_tree& t1, const resampled_tree& t2)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    dist_result d = arbor_distance(t1, t2, &pairs);

    double minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
    for (const auto* t : {&t1, &t2})
        for (const auto& n : *t) {
            minx = std::min(minx, n.x);
            maxx = std::max(maxx, n.x);
            miny = std::min(miny, n.y);
            maxy = std::max(maxy, n.y);
        }
    // The frame lies half a unit outside whole coordinates. For x from 0 to 7, x0 is -1 and x1 is
    // 7, so it runs from -0.5 to 7.5 with grid lines at 0.5 to 6.5. Taking off 0.3 before rounding
    // up keeps a point at 7.2 from adding a column.
    double x0 = std::floor(minx) - 1, x1 = std::ceil(maxx - 0.3);
    double y0 = std::floor(miny) - 1, y1 = std::ceil(maxy - 0.3);
    double X0 = x0 + 0.5, X1 = x1 + 0.5, Y0 = y0 + 0.5, Y1 = y1 + 0.5;

    out << "\\begin{tikzpicture}\n";
    out << "\\draw (" << X1 << "cm," << Y1 << "cm) rectangle (" << X0 << "cm," << Y0 << "cm);\n";
    out << "\\node at (0, 1cm) {" << d.score << "};\n";
    out << "\\node at (0, .5cm) {" << d.match << "};\n";
    out << "\\node at (0, 0cm) {" << d.nomatch << "};\n";
    out << "\\begin{scope}[line width=.4pt,dashed,color=black!20]\n";
    for (double x = x0 + 1; x <= x1 - 1; x += 1)
        out << "\\draw (" << x + 0.5 << "cm," << Y1 << "cm)--"
            << "(" << x + 0.5 << "cm," << Y0 << "cm);\n";
    for (double y = y0 + 1; y <= y1 - 1; y += 1)
        out << "\\draw (" << X0 << "cm," << y + 0.5 << "cm)--"
            << "(" << X1 << "cm," << y + 0.5 << "cm);\n";
    out << "\\end{scope}\n";

    const resampled_tree* trees[2] = {&t1, &t2};
    // The second tree is drawn 0.11 cm lower, so that trees in the same place both stay visible.
    // The distance uses the unshifted points.
    const double shift[2] = {0, 0.11};
    // Each string starts with the unit that completes the yshift number and ends by closing the
    // option bracket.
    const char* colour[2] = {"cm,color=green]", "cm,color=red]"};
    for (int t = 0; t < 2; t++)
        out << "\\draw[yshift=-" << shift[t] << colour[t] << " (" << (*trees[t])[0].x << "cm,"
            << (*trees[t])[0].y << "cm) circle(.15cm);\n";
    for (int t = 0; t < 2; t++)
        for (std::size_t k = 1; k < trees[t]->size(); k++)
            out << "\\draw [yshift=-" << shift[t] << colour[t] << " (" << (*trees[t])[k].x << "cm,"
                << (*trees[t])[k].y << "cm) circle (.1cm);\n";
    out << "\\begin{scope}[line width=.02cm]\n";
    for (int t = 0; t < 2; t++)
        for (std::size_t k = 1; k < trees[t]->size(); k++) {
            const ArborNode& n = (*trees[t])[k];
            // Counting from 1 skips the root, whose parent of -1 is no index.
            const ArborNode& p = (*trees[t])[static_cast<std::size_t>(n.parent)];
            out << "\\draw [yshift=-" << shift[t] << colour[t] << "(" << p.x << "cm," << p.y
                << "cm)--"
                << "(" << n.x << "cm," << n.y << "cm);\n";
        }
    out << "\\end{scope}\n";
    out << "\\begin{scope}[line width=.01cm,color=blue]\n";
    // These lines end on the lowered second tree, so the .11cm here must agree with shift[1]. The
    // sum inside the dollar signs needs the calc library that dist_test loads.
    for (auto [a, b] : pairs)
        out << "\\draw (" << t1[a].x << "cm," << t1[a].y << "cm)--"
            << "($(" << t2[b].x << "cm," << t2[b].y << "cm)+(0, -.11cm)$);\n";
    out << "\\end{scope}\n";
    out << "\\end{tikzpicture}\n";
}

} // namespace

void dist_test(std::ostream& out, std::ostream& err)
{
    std::vector<resampled_tree> trees;
    // With an infinite step no edge is cut, so a resampled tree holds the given points plus the
    // zero-length copies placed below branch points.
    for (const auto& t : test_arbors)
        trees.push_back(resample_arbor(test_arbor_data(t), INFINITY));
    for (const auto& t : trees) {
        for (std::size_t k = 0; k < t.size(); k++) {
            const ArborNode& n = t[k];
            // The leading % makes the line a TeX comment. The star marks leaves as well as forks,
            // since a given point counts as a branch unless it has exactly one child.
            err << "% " << k << ": " << fixed_text(n.x, 6) << ',' << fixed_text(n.y, 6) << ' '
                << (n.branch ? "*" : "-") << ' ' << fixed_text(n.len, 6) << ' '
                << fixed_text(n.sub, 6) << ' ' << n.parent << " [";
            for (auto c : n.children)
                err << ' ' << c;
            err << '\n';
        }
        err << '\n';
    }
    out << "\\documentclass{article}\n"
        << "\\usepackage{tikz}\n"
        << "\\usetikzlibrary{calc}\n"
        << "\\begin{document}\n";
    // Saved before std::fixed, so the caller gets its number format back at the end.
    auto flags = out.flags();
    auto prec = out.precision();
    out << std::fixed;
    out.precision(6);
    // The bound k + 1 leaves out a last tree that has no partner.
    for (std::size_t k = 0; k + 1 < trees.size(); k += 2)
        draw_pair(out, trees[k], trees[k + 1]);
    out << "\\end{document}\n";
    out.flags(flags);
    out.precision(prec);
}

} // namespace vorn::brief
