// The canvases' shader programs on a real OpenGL 3.3 core context (Mesa on a virtual X server):
// every program of both tables links, and the uniforms the editor looks up are active.
#include "fix/gl/gl-objects.hh"
#include "fix/gl/opengl-functions.hh"
#include "fix/gl/shader-programs.hh"
#include "vorn/gui/application"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

// Links every shader program in a live context and checks the outcome by asking OpenGL. SetUp
// makes the context current before the test body, because linking and uniform lookups act on the
// current context; TearDown releases it. Programs of the editor table are also checked for their
// uniforms, those of the proofread table only for linking.
class Programs : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_shader_resources();
        surface.setFormat(QSurfaceFormat::defaultFormat());
        surface.create();
        context.setFormat(QSurfaceFormat::defaultFormat());
        // A fatal failure in SetUp makes gtest skip the test body, so nothing is linked without a
        // current context.
        ASSERT_TRUE(context.create());
        ASSERT_TRUE(context.makeCurrent(&surface));
        // The version as one number: 3.3 gives 33, 4.6 gives 46.
        ASSERT_GE(context.format().majorVersion() * 10 + context.format().minorVersion(), 33);
        ASSERT_EQ(context.format().profile(), QSurfaceFormat::CoreProfile);
    }
    void TearDown() override { context.doneCurrent(); }

    QOffscreenSurface surface;
    QOpenGLContext context;
};

TEST_F(Programs, EveryProgramLinks)
{
    // Keyed by program name; at() below throws for an editor program that has no row here.
    const std::map<std::string_view, std::vector<const char*>> uniforms{
        {"edge", {"pos_offset", "colors[0]", "mProj", "thickness", "mView"}},
        {"vert2", {"pos_offset", "colors[0]", "mProj", "thickness", "mView"}},
        {"edge pick", {"pos_offset", "edge_id", "mProj", "thickness", "mView"}},
        {"vert2 pick", {"pos_offset", "edge_id", "mProj", "thickness", "mView"}},
        {"line", {"p0int", "color", "mProj", "umpp", "mView"}},
        {"mark", {"center", "color", "p0int", "mProj", "umpp", "mView"}},
        {"volume",
         {"color_volume", "mrProj", "mrTex", "mrView", "xfunc_cube", "zparsCube", "tex3d_cube"}},
        {"sort",
         {"tex_opaque_depth", "tex_opaque_color", "tex_surface_depth", "tex_surface_color",
          "tex_volume0_color"}},
    };
    auto check = [&](const vorn::gl::ProgramSources& p, bool editor) {
        SCOPED_TRACE(std::string(p.name));
        vorn::gl::Program<OpenGLFunctions> prog;
        try {
            vorn::gl::link_program(prog, p);
        } catch (const std::exception& e) {
            // Not fatal, so the remaining programs are still tried.
            ADD_FAILURE() << e.what();
        }
        EXPECT_NE(prog.program, 0u);
        if (editor) {
            // A location of -1 also covers a uniform that is declared but was dropped as unused
            // when linking.
            for (const char* u : uniforms.at(p.name))
                EXPECT_NE(prog.uniform_location(u), -1) << u;
        }
        prog.destroy();
    };
    for (const auto& p : vorn::gl::editor_programs)
        check(p, true);
    for (const auto& p : vorn::gl::proofread_programs)
        check(p, false);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Qt needs its application object before any surface or context is made.
    vorn::Application::guard app;
    return RUN_ALL_TESTS();
}
