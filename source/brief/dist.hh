// The pairwise comparison of vorn-brief: each tree is resampled, then every pair of trees is
// aligned by a dynamic program whose cost is the area swept between them (length times
// distance), and the table of scores is printed.
#pragma once

#include "brief/arbor.hh"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace vorn::brief {

struct ArborNode {
    double x = 0, y = 0, z = 0;
    double len = 0; // the edge to the parent, 0 for the root
    double sub = 0; // all edges below the node
    std::int64_t parent = -1;
    std::vector<std::uint64_t> children; // the stubs of a branch node
    bool branch = false; // a leaf or a branch point of the input; otherwise the child is next
};

using resampled_tree = std::vector<ArborNode>;

// The tree in depth-first order (children in file order), with no edge longer than r (+infinity:
// no points added) and one zero-length stub per child below each branch point. Throws
// reported_error "need one neuron per SWC file" unless node 0 is the only root.
resampled_tree resample_arbor(const ArborData& arbor, double r);

struct dist_result {
    double score = 0;
    double match = 0;
    double nomatch = 0;
};

// The distances from B's node q to A's edge from p to pa (length la), and from A's node p to
// B's edge from q to qb (length lb).
std::pair<double, double> seg_dist(const ArborNode& p, const ArborNode& q, const ArborNode& pa,
                                   const ArborNode& qb, double la, double lb);

// Aligns A with B. pairs receives the aligned (A, B) index pairs, breadth first from (0, 0).
// Throws reported_error "distance table too large: ..." when the nA x nB table cannot be held.
dist_result arbor_distance(const resampled_tree& a, const resampled_tree& b,
                           std::vector<std::pair<std::uint64_t, std::uint64_t>>* pairs = nullptr);

// Loads and resamples every file, then compares every pair (each with itself too) on the OpenMP
// threads: the header and one row "I\tJ\tscore\tmatch\tnomatch" per pair on out, one progress
// line per first file on err. Loading errors stop it before any row.
void dist_all(const std::vector<std::string>& files, double r, std::ostream& out,
              std::ostream& err);

// The built-in test pairs, listed on err and drawn as a LaTeX/TikZ document on out.
void dist_test(std::ostream& out, std::ostream& err);

} // namespace vorn::brief
