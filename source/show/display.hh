// The display modes: turning the node map into the vertex data that the renderer draws (node
// markers and polylines along the links), each vertex with a palette colour and a size.
#pragma once

#include "show/color-script.hh"
#include "show/graph.hh"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vorn::show {

// One vertex: fixed-point position (1/1024 units) and a word whose bits 0-15 are the palette
// index and bits 16-31 the size.
struct GraphVertex {
    std::array<std::int32_t, 3> pos;
    std::uint32_t misc;
};
static_assert(sizeof(GraphVertex) == 16);

struct DisplayData {
    std::vector<std::uint64_t> ids;    // the node of each vertex
    std::vector<GraphVertex> points;   // nverts markers, then the vertices of every path
    std::vector<std::intptr_t> vfirst; // per path: 4 x index of its first vertex (byte offset)
    std::vector<std::int32_t> vcount;  // per path: its number of vertices
    std::size_t nverts = 0;

    void clear() noexcept
    {
        ids.clear();
        points.clear();
        vfirst.clear();
        vcount.clear();
        nverts = 0;
    }
};

using ColorTable = std::vector<std::array<float, 3>>;

// Palette index given to every colour after the eighth distinct one of a preparation.
inline constexpr std::uint16_t no_palette_entry = 0xFFFF;

// Fills data (which must be empty) and colors for the display mode from the node map. An
// unknown mode gives empty data. The mode "script" needs the colour script, which is loaded on
// first use; its failures are thrown as std::runtime_error, and data is then left empty.
// Preparations run one at a time (a process-wide lock).
void prepare_display(const NodeMap& nodes, std::string_view mode,
                     const std::shared_ptr<mode_helper_script>& script, DisplayData& data,
                     ColorTable& colors);

// The number of allocations the preparations' adjacency has made so far in this process; its
// arrays are kept and reused, so a preparation no larger than an earlier one adds none.
std::uint64_t adjacency_allocations() noexcept;

} // namespace vorn::show
