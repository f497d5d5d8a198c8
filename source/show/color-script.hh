// Colour scripts: a Lua file that returns a table with the functions "node" and "link" (and
// optionally the boolean "diff"), which decide the colour and size of every node marker and
// every link vertex of the display mode "script".
#pragma once

#include "show/graph.hh"
#include "show/lua-util.hh"

#include <cstdint>
#include <string>

namespace vorn::show {

class mode_helper_script {
public:
    explicit mode_helper_script(std::string path) : path(std::move(path)) {}

    // Loads and runs the script once (when there is no Lua state yet) and checks what it
    // returned; every failure is a std::runtime_error with a fixed text or Lua's message.
    void load();

    // Calls "node" for a marker (l null) or "link" for a link vertex. Packed result: bits 0-15
    // red, 16-31 green, 32-47 blue (each 0..255), 48-63 the size (0..65535). An error inside the
    // function fails with Lua's message.
    std::uint64_t call(const NodeData& n, const LinkData* l);

    bool diff = false; // the script wants deleted nodes and links too
    lua_ptr state;
    std::string path;
};

// The "error" annotation of a node: 2 without a value, with an empty one or "deferred"; 1 with
// any other value; 0 without one.
int node_error(const NodeData& n) noexcept;

} // namespace vorn::show
