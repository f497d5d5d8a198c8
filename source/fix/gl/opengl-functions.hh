// The OpenGL 3.3 core function table of the editor: every GL wrapper and the session resolve
// their own copy for the current context.
#pragma once

#include <QOpenGLFunctions_3_3_Core>

class OpenGLFunctions : public QOpenGLFunctions_3_3_Core {
public:
    OpenGLFunctions() = default;
    ~OpenGLFunctions() override = default;

    // Resolves the entry points for the current context; throws std::runtime_error
    // "failed to initialize opengl functions" when that fails.
    void initialize();
};

// Registers the GLSL sources ("/glsl/...") of the canvases in the program's resources.
void init_shader_resources();
