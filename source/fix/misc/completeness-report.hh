// A plain-text summary of how far the proofreading of a reconstruction has come.
#pragma once

#include "vorn/edge-model.hh"

#include <string>

namespace vorn::fix {

// Unexamined nodes over all nodes, open terminals over all vertices (each with up to ten
// examples), vertices without edges, end marks on nodes that are no terminals, then every root
// and every log entry. The caller holds the model's read lock.
std::string completeness_report(const edge_model& m);

} // namespace vorn::fix
