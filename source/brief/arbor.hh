// The loaded trees of vorn-brief.
#pragma once

#include "vorn/swc-helper.hh"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::brief {

// One SWC file, or in sparsity mode all files together. After loading, a node's par_id holds the
// index of its parent within nodes (-1 for a root); a parent always precedes its children, so
// node 0 is a root.
struct ArborData {
    std::vector<swc_node> nodes;
    std::unordered_map<std::int64_t, std::size_t> id_index;

    ArborData() { id_index.max_load_factor(1.0f); }
};

// Appends the node lines of the file at path (gzip-decoded when its extension is exactly ".gz").
// Throws reported_error "cannot open file: " for a file that cannot be opened, "empty SWC file: "
// for one without node lines, "dup node" for an id already loaded, "invalid parent id" and
// "Failed to read swc file.".
void load_swc(ArborData& arbor, const std::string& path);

// The path in double quotes, as messages name files.
std::string quoted(const std::string& path);

// The length of every edge, summed in node order.
double cable_length(const ArborData& arbor);

// The value in fixed-point notation with the given digits after the point, as printf's "%.*f"
// writes it in the "C" locale (a decimal point whatever the user's locale, "inf", "-inf", "nan").
std::string fixed_text(double v, int digits);

// The distance between two positions.
double distance(const std::array<double, 3>& a, const std::array<double, 3>& b);

} // namespace vorn::brief
