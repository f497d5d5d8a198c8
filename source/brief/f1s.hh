// The F1 score of vorn-brief: the cable that a comparison of an input tree with a reference tree
// counts as shared, on both sides, divided by the cable of both trees.
#pragma once

#include "brief/arbor.hh"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>

namespace vorn::brief {

struct AuxData {
    std::uint32_t first_child = UINT32_MAX;  // all ones: no child
    std::uint32_t next_sibling = UINT32_MAX; // all ones: the last child
    double subtree_len = 0;                  // all edges below the node
    double parent_len = 0;                   // the edge to the parent, 0 for a root
};

using aux_ptr = std::shared_ptr<AuxData[]>;

// Child lists (in index order) and edge lengths of one tree.
aux_ptr arbor_lengths(const ArborData& tree);

// The score of input against ref over the trees rooted at node 0 of each. Missing per-node data
// are built and handed back (ref's first, input's second), so that a reference compared with
// many inputs is measured once.
double f1_value(const ArborData& ref, aux_ptr& ref_aux, const ArborData& input, aux_ptr& in_aux);

// f1_value, printed as "%lf\n" on out.
std::pair<aux_ptr, aux_ptr> f1score(const ArborData& ref, aux_ptr ref_aux, const ArborData& input,
                                    aux_ptr in_aux, std::ostream& out);

} // namespace vorn::brief
