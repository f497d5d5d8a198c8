// Building the renderer's GL programs from the shader texts of the resource bundle. All of it
// runs with the canvas's GL context current.
#pragma once

#include <epoxy/gl.h>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorn::show {

// The resource path of a shader text ("glsl/<name>" under the bundle's prefix).
std::string shader_path(const char* name);

// The pieces a stage's text is handed to the compiler in: the text alone without defines;
// else the first line, the defines, "\n#line 2\n" and the rest; a text without a newline is
// followed by the defines.
std::vector<std::string> shader_pieces(const std::string& text, const std::string& defines);

// Compiles one stage. A non-empty defines text goes right after the first line (the version
// line), followed by a "#line 2" so that the driver's messages keep the file's line numbers;
// a text without a newline gets the defines after it. Throws std::runtime_error: the resource
// path when it is missing, the driver's log when compiling fails, "err compile" on a GL error.
GLuint compile_shader(GLenum type, const std::string& path, const std::string& defines);

// Links the shaders into a new program and detaches them again. Throws the driver's log when
// linking fails, "err get prog status" on a GL error.
GLuint link_program(std::initializer_list<GLuint> shaders);

// A program of vertex, geometry and fragment stage with the same defines; the shaders are
// deleted once it is linked. Throws as above and "err link2" on a GL error after linking.
GLuint build_program(const char* vert, const char* geom, const char* frag,
                     const std::string& defines);
// The same without a geometry stage.
GLuint build_program(const char* vert, const char* frag);

// glGetUniformLocation; a missing uniform writes a debug line and gives -1.
GLint uniform_location(GLuint prog, const char* name);

} // namespace vorn::show
