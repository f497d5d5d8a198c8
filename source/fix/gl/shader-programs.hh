// The shader programs of the two canvases: which GLSL resources and defines make each one.
#pragma once

#include "fix/gl/gl-objects.hh"

#include <array>
#include <string>
#include <string_view>

namespace vorn::gl {

// File names within the resource directory of the sources.
struct ProgramSources {
    std::string_view name;
    std::string_view vert, geom, frag; // geom empty: a program of two shaders
    std::string_view defines;
};

// Where the programs find their sources in the resources.
inline constexpr std::string_view glsl_dir = "/glsl/";

inline constexpr std::string_view pick_define = "#define PICK_MODE";

// The editor's eight programs, in the order the canvas builds them.
inline constexpr std::array<ProgramSources, 8> editor_programs{{
    {"edge", "edge.vert", "edge.geom", "edge.frag", ""},
    {"vert2", "vert2.vert", "vert2.geom", "vert2.frag", ""},
    {"edge pick", "edge.vert", "edge.geom", "edge.frag", pick_define},
    {"vert2 pick", "vert2.vert", "vert2.geom", "vert2.frag", pick_define},
    {"line", "line.vert", "line.geom", "line.frag", ""},
    {"mark", "mark.vert", "mark.geom", "mark.frag", ""},
    {"volume", "volume.vert", "", "volume.frag", ""},
    {"sort", "sort.vert", "", "sort.frag", ""},
}};

// The programs of the proofreading client's canvas.
inline constexpr std::array<ProgramSources, 7> proofread_programs{{
    {"edge.pr", "edge.pr.vert", "edge.pr.geom", "edge.pr.frag", ""},
    {"line2", "line2.vert", "line2.geom", "line2.frag", ""},
    {"vert", "vert.vert", "", "vert.frag", ""},
    {"mesh", "mesh.vert", "", "mesh.frag", ""},
    {"mark", "mark.vert", "mark.geom", "mark.frag", ""},
    {"volume", "volume.vert", "", "volume.frag", ""},
    {"sort.pr", "sort.vert", "", "sort.pr.frag", ""},
}};

// Links one program of the table from the sources in the resource directory dir.
template <class F>
void link_program(Program<F>& prog, const ProgramSources& p, std::string_view dir = glsl_dir)
{
    auto path = [&](std::string_view file) { return std::string(dir) + std::string(file); };
    if (p.geom.empty())
        link_program(prog, path(p.vert), path(p.frag), p.defines);
    else
        link_program(prog, path(p.vert), path(p.geom), path(p.frag), p.defines);
}

} // namespace vorn::gl
