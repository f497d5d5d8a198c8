#include "fix/gl/opengl-functions.hh"

#include <QtCore/qglobal.h>
#include <stdexcept>

// The generated registration of glsl.qrc; calling it keeps the resources in every program that
// links this static library.
static void register_glsl()
{
    Q_INIT_RESOURCE(glsl);
}

void OpenGLFunctions::initialize()
{
    if (!initializeOpenGLFunctions())
        throw std::runtime_error("failed to initialize opengl functions");
}

void init_shader_resources()
{
    static const bool once = (register_glsl(), true);
    (void)once;
}
