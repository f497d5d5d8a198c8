// The editor canvas's program records: a program with the uniform locations it looked up.
#pragma once

#include "fix/gl/gl-objects.hh"

#include <QtGui/qopengl.h>

namespace vorn::fix {

// The locations start at -1, a value the glUniform calls silently ignore, so drawing before
// look_up() raises no GL error but leaves the uniforms unset.
template <class F>
struct LineProgram {
    gl::Program<F> prog;
    GLint p0int = -1, color = -1, proj = -1, umpp = -1, view = -1;
    // Needs a linked prog, since GL assigns locations at link time; a relink may move them, so
    // look them up again after one.
    void look_up()
    {
        p0int = prog.uniform_location("p0int");
        color = prog.uniform_location("color");
        proj = prog.uniform_location("mProj");
        umpp = prog.uniform_location("umpp");
        view = prog.uniform_location("mView");
    }
};

template <class F>
struct MarkProgram {
    gl::Program<F> prog;
    GLint center = -1, color = -1, p0int = -1, proj = -1, umpp = -1, view = -1;
    void look_up()
    {
        center = prog.uniform_location("center");
        color = prog.uniform_location("color");
        p0int = prog.uniform_location("p0int");
        proj = prog.uniform_location("mProj");
        umpp = prog.uniform_location("umpp");
        view = prog.uniform_location("mView");
    }
};

template <class F>
struct VolumeProgram {
    gl::Program<F> prog;
    GLint color_volume = -1, proj_inv = -1, tex = -1, view_inv = -1, xfunc = -1, zpars = -1;
    void look_up()
    {
        color_volume = prog.uniform_location("color_volume");
        // The strings must match the shader's own uniform names, which differ here from the
        // members that hold them.
        proj_inv = prog.uniform_location("mrProj");
        tex = prog.uniform_location("mrTex");
        view_inv = prog.uniform_location("mrView");
        xfunc = prog.uniform_location("xfunc_cube");
        zpars = prog.uniform_location("zparsCube");
    }
};

template <class F>
struct SortProgram {
    gl::Program<F> prog;
    // Keeps no locations; the empty body gives this record the same prog and look_up() shape as
    // the others.
    void look_up() {}
};

} // namespace vorn::fix
