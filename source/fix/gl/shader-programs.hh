// The shader programs of the two canvases: which GLSL resources and defines make each one.
#pragma once

#include "fix/gl/gl-objects.hh"

#include <array>
#include <string_view>

namespace vorn::gl {

struct ProgramSources {
    std::string_view name;
    std::string_view vert, geom, frag; // geom empty: a program of two shaders
    std::string_view defines;
};

inline constexpr std::string_view pick_define = "#define PICK_MODE";

// The editor's eight programs, in the order the canvas builds them.
inline constexpr std::array<ProgramSources, 8> editor_programs{{
    {"edge", "/glsl/edge.vert", "/glsl/edge.geom", "/glsl/edge.frag", ""},
    {"vert2", "/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag", ""},
    {"edge pick", "/glsl/edge.vert", "/glsl/edge.geom", "/glsl/edge.frag", pick_define},
    {"vert2 pick", "/glsl/vert2.vert", "/glsl/vert2.geom", "/glsl/vert2.frag", pick_define},
    {"line", "/glsl/line.vert", "/glsl/line.geom", "/glsl/line.frag", ""},
    {"mark", "/glsl/mark.vert", "/glsl/mark.geom", "/glsl/mark.frag", ""},
    {"volume", "/glsl/volume.vert", "", "/glsl/volume.frag", ""},
    {"sort", "/glsl/sort.vert", "", "/glsl/sort.frag", ""},
}};

// The programs of the proofreading client's canvas.
inline constexpr std::array<ProgramSources, 7> proofread_programs{{
    {"edge.pr", "/glsl/edge.pr.vert", "/glsl/edge.pr.geom", "/glsl/edge.pr.frag", ""},
    {"line2", "/glsl/line2.vert", "/glsl/line2.geom", "/glsl/line2.frag", ""},
    {"vert", "/glsl/vert.vert", "", "/glsl/vert.frag", ""},
    {"mesh", "/glsl/mesh.vert", "", "/glsl/mesh.frag", ""},
    {"mark", "/glsl/mark.vert", "/glsl/mark.geom", "/glsl/mark.frag", ""},
    {"volume", "/glsl/volume.vert", "", "/glsl/volume.frag", ""},
    {"sort.pr", "/glsl/sort.vert", "", "/glsl/sort.pr.frag", ""},
}};

// Links one program of the table.
template <class F>
void link_program(Program<F>& prog, const ProgramSources& p)
{
    if (p.geom.empty())
        link_program(prog, p.vert, p.frag, p.defines);
    else
        link_program(prog, p.vert, p.geom, p.frag, p.defines);
}

} // namespace vorn::gl
