// The GL object wrappers, the shared viewer state and the vertex-array pool over a recording
// function table: what they hand to GL, their errors and their leak reports.
#include "fake-gl.hh"
#include "fix/gl/gl-objects.hh"
#include "fix/gl/opengl-functions.hh"
#include "fix/gl/vertex-array-manager.hh"
#include "fix/gl/viewer-shared.hh"
#include "vorn/node-attr.hh"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace vorn::fix::test {
namespace {

using namespace vorn::gl;

// Runs the GL wrappers, the viewer state and the vertex-array pool against a fake function table,
// so no GL context is needed. The wrappers take FakeGl as a template argument, and the tests reach
// the state behind it through fake_gl(): they set statuses and errors there to provoke failures,
// then read back the recorded sources, call counts and deleted names. That state is shared by all
// tests, so SetUp resets it, and tests that loop over shader or failure cases reset it again per
// case. Wrappers hold GL names until destroy() is called, so the tests release them explicitly
// except where the leak report is the subject.
class GlObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_shader_resources();
        fake_gl().reset();
    }
};

// Turns an exception into its text so that a table row can compare it with the expected message. A
// call that does not throw yields "(no error)", which fails the comparison instead of passing
// unnoticed. Exceptions not derived from std::exception pass through.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Checks how the source is cut up for GL. Without defines the file stays one piece. With defines
// it becomes four: the version line, the defines, a #line directive and the rest. The version line
// stays first because GLSL allows only comments and white space before #version. A file without a
// newline has no rest, which leaves two pieces.
TEST_F(GlObjects, ShaderSourcePieces)
{
    struct Case {
        const char* path;
        const char* defines;
        std::vector<std::string> first_pieces; // the leading pieces expected
        std::size_t count;
    };
    const Case cases[] = {
        {"/glsl/edge.vert", "", {"#version 330 core\n// Edges"}, 1},
        {"/glsl/edge.vert",
         "#define PICK_MODE",
         {"#version 330 core\n", "#define PICK_MODE", "\n#line 2\n", "// Edges"},
         4},
        {"/test/oneline.glsl", "#define X", {"void main() {}", "#define X"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.defines);
        fake_gl().reset();
        Shader<FakeGl> s;
        s.create(GL_VERTEX_SHADER, c.path, c.defines);
        ASSERT_EQ(fake_gl().pieces.size(), 1u);
        const auto& p = fake_gl().pieces[0];
        ASSERT_EQ(p.size(), c.count);
        // Only the start of each piece is compared, so the table need not hold whole files. The
        // index stays in range because no row lists more pieces than its count, which was asserted
        // above.
        for (std::size_t i = 0; i < c.first_pieces.size(); ++i)
            EXPECT_EQ(p[i].substr(0, c.first_pieces[i].size()), c.first_pieces[i]) << i;
        s.destroy();
    }
    // The composed text keeps the whole file after the inserted lines.
    Shader<FakeGl> s;
    fake_gl().reset();
    s.create(GL_VERTEX_SHADER, "/glsl/edge.vert", "#define PICK_MODE");
    const std::string& all = fake_gl().sources[0];
    EXPECT_EQ(all.rfind("#version 330 core\n#define PICK_MODE\n#line 2\n// Edges", 0), 0u);
    EXPECT_NE(all.find("nid = gl_VertexID;"), std::string::npos);
    s.destroy();
}

TEST_F(GlObjects, CreationFailures)
{
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::function<void()> run;
        const char* message;
    };
    // Returns a closure, so nothing is compiled until the loop has reset the fake and run the
    // row's setup.
    auto compile = [](const char* path) {
        return [path] {
            Shader<FakeGl> s;
            // create() is expected to throw, so a plain destroy() after it would not be reached.
            // The guard is declared after the shader and therefore runs first during unwinding,
            // clearing the name before the wrapper's own destructor looks at it.
            struct D {
                Shader<FakeGl>& s;
                ~D() { s.destroy(); }
            } d{s};
            s.create(GL_FRAGMENT_SHADER, path, "");
        };
    };
    auto link = [] {
        Program<FakeGl> p;
        struct D {
            Program<FakeGl>& p;
            ~D() { p.destroy(); }
        } d{p};
        link_program(p, "/glsl/sort.vert", "/glsl/sort.frag", "");
    };
    const Case cases[] = {
        {"an empty resource", [] {}, compile("/test/empty.glsl"), "/test/empty.glsl"},
        {"a missing resource", [] {}, compile("/glsl/none.frag"), "/glsl/none.frag"},
        {"a compile error gives its log",
         [] {
             fake_gl().compile_status = GL_FALSE;
             fake_gl().info_log = "0:3(1): error: syntax";
         },
         compile("/glsl/sort.frag"), "0:3(1): error: syntax"},
        {"a GL error after compiling", [] { fake_gl().errors = {GL_INVALID_OPERATION}; },
         compile("/glsl/sort.frag"), "err compile"},
        {"a link error gives its log",
         [] {
             fake_gl().link_status = GL_FALSE;
             fake_gl().info_log = "link failed";
         },
         link, "link failed"},
        {"an incomplete framebuffer",
         [] { fake_gl().fbo_status = GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT; },
         [] {
             Framebuffer<FakeGl> fb;
             struct D {
                 Framebuffer<FakeGl>& f;
                 ~D() { f.destroy(); }
             } d{fb};
             // The message carries the framebuffer status in decimal:
             // GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT is 0x8CD6, that is 36054.
             fb.create(64, 32);
         },
         "err check fbo 36054"},
        {"unresolved entry points", [] { fake_gl().init_ok = false; },
         [] {
             VertexArray<FakeGl> va;
             va.create(0, 12);
         },
         "failed to initialize opengl functions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset must come before setup: it clears the failure set by the previous row, which
        // would otherwise hide this row's own error.
        fake_gl().reset();
        c.setup();
        EXPECT_EQ(error_of(c.run), c.message);
    }
}

TEST_F(GlObjects, LinkProgramLeavesOnlyTheProgram)
{
    Program<FakeGl> p;
    link_program(p, "/glsl/edge.vert", "/glsl/edge.geom", "/glsl/edge.frag", "#define PICK_MODE");
    EXPECT_NE(p.program, 0u);
    // Three stages give three of each call. Shaders are detached as well as deleted, because GL
    // keeps a deleted shader alive while it is attached to a program.
    EXPECT_EQ(fake_gl().count["glCompileShader"], 3);
    EXPECT_EQ(fake_gl().count["glAttachShader"], 3);
    EXPECT_EQ(fake_gl().count["glDetachShader"], 3);
    EXPECT_EQ(fake_gl().count["glDeleteShader"], 3);
    EXPECT_EQ(fake_gl().sources.size(), 3u);
    for (const auto& s : fake_gl().sources)
        EXPECT_NE(s.find("\n#define PICK_MODE\n#line 2\n"), std::string::npos);
    p.destroy();
    EXPECT_EQ(p.program, 0u);
}

TEST_F(GlObjects, LeakLinesOfWrappersDestroyedWithNamesSet)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* stderr_pattern;
    };
    const Case cases[] = {
        {"framebuffer",
         [] {
             Framebuffer<FakeGl> fb;
             fb.create(16, 16);
         },
         R"(fbo\.tex not deleted
.*fbo\.tex not deleted
.*fbo not deleted
END)"},
        {"pick framebuffer",
         [] {
             // The names are set by hand without any GL call; the report depends only on their
             // being nonzero. Three textures and the framebuffer give four lines.
             PickFramebuffer<FakeGl> fb;
             fb.fbo = 1;
             fb.tex = {2, 3, 4};
         },
         R"(fbo\.tex not deleted
.*fbo\.tex not deleted
.*fbo\.tex not deleted
.*fbo not deleted
END)"},
        {"vertex array",
         [] {
             VertexArray<FakeGl> va;
             va.create(0, 12);
         },
         R"(vao\.vbo not deleted
.*vao not deleted
END)"},
        {"shader and program",
         [] {
             // Locals are destroyed in reverse order, so the shader's line is expected before the
             // program's although the program is declared first.
             Program<FakeGl> p;
             p.program = 9;
             Shader<FakeGl> s;
             s.shader = 8;
         },
         R"(shader not deleted
.*prog not deleted
END)"},
        {"deleted objects report nothing",
         [] {
             // This row's pattern is anchored at both ends, so any output before END fails it. The
             // other patterns may match anywhere in the output.
             Framebuffer<FakeGl> fb;
             fb.create(16, 16);
             fb.destroy();
             VertexArray<FakeGl> va;
             va.create(0, 12);
             va.destroy();
         },
         R"(^END
$)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so the environment change and the exit do not
        // touch the other tests. END is printed after run() has returned, hence after the
        // destructors, which shows that the leak lines came from them.
        EXPECT_EXIT(
            {
                ::setenv("VORN_DEBUG", "1", 1);
                c.run();
                std::fputs("END\n", stderr);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), c.stderr_pattern);
    }
}

using Pool = vertex_array_manager<FakeGl, 10, node_attr, &node_attr::ipos, &node_attr::misc>;

TEST_F(GlObjects, PoolBlocksAndLookups)
{
    Pool pool;
    // Tier 2 means blocks of 1 << 2 = 4 vertices. The two blocks share one vertex array and start
    // at vertices 0 and 4. Slot numbers start at 1.
    auto s1 = pool.alloc(2, 7);
    auto s2 = pool.alloc(2, 7);
    EXPECT_EQ(s1, 1u);
    EXPECT_EQ(s2, 2u);
    EXPECT_EQ(pool.slot(s1).vao, pool.slot(s2).vao);
    EXPECT_EQ(pool.slot(s1).first, 0u);
    EXPECT_EQ(pool.slot(s2).first, 4u);
    const GLuint vao = pool.slot(s1).vao;
    // A lookup gives the offset within the block and the block's owner: vertex 5 lies in the block
    // starting at 4, so the offset is 1 and the owner 7.
    EXPECT_EQ(pool.lookup(vao, 5), std::make_pair(1u, 7));

    auto s3 = pool.alloc(2, 9);
    EXPECT_EQ(pool.lookup(vao, 8), std::make_pair(0u, 9));
    // A freed block returns with the same slot number and first vertex but a new owner, so vertex
    // 6 now gives offset 2 and owner 11. The neighbouring block at 8 must keep owner 9.
    pool.free(s2);
    auto again = pool.alloc(2, 11);
    EXPECT_EQ(again, s2);
    EXPECT_EQ(pool.slot(again).first, 4u);
    EXPECT_EQ(pool.lookup(vao, 6), std::make_pair(2u, 11));
    EXPECT_EQ(pool.lookup(vao, 9), std::make_pair(1u, 9));
    (void)s3;

    // Dedicated arrays map every vertex to their one owner and are reused after free.
    auto d = pool.alloc_dedicated(42);
    const GLuint dvao = pool.slot(d).vao;
    EXPECT_NE(dvao, vao);
    EXPECT_EQ(pool.lookup(dvao, 5000), std::make_pair(5000u, 42));
    pool.free(d);
    EXPECT_EQ(pool.alloc_dedicated(43), d);
    EXPECT_EQ(pool.lookup(dvao, 1), std::make_pair(1u, 43));

    // For an unknown array lookup() throws while find() returns an empty optional.
    EXPECT_THROW(pool.lookup(12345, 0), std::out_of_range);
    EXPECT_FALSE(pool.find(12345, 0));
    EXPECT_FALSE(pool.find(vao, 65536)); // beyond the buffer
    EXPECT_EQ(pool.find(vao, 5), std::optional(std::make_pair(1u, 11)));
    pool.destroy_gl();
    EXPECT_EQ(pool.array_count(), 0u);
}

TEST_F(GlObjects, PoolBufferSizesByTier)
{
    // Tiers up to 5 share buffers of 65,536 vertices, higher tiers hold 1,024 blocks.
    struct Case {
        std::uint32_t tier;
        std::uint32_t blocks_per_buffer;
    };
    // The counts follow from the tier: 65,536 >> 2 = 16,384 blocks and 65,536 >> 5 = 2,048. At
    // tier 6, 1,024 blocks of 64 vertices still make 65,536; at tier 10 they make 1,048,576.
    for (const Case c :
         {Case{0, 65536}, Case{2, 16384}, Case{5, 2048}, Case{6, 1024}, Case{10, 1024}}) {
        SCOPED_TRACE(c.tier);
        Pool pool;
        for (std::uint32_t i = 0; i < c.blocks_per_buffer; ++i)
            pool.alloc(c.tier, int(i));
        EXPECT_EQ(pool.array_count(), 1u);
        // One block more than fits must open a second array and start at vertex 0 again.
        auto s = pool.alloc(c.tier, -1);
        EXPECT_EQ(pool.array_count(), 2u);
        EXPECT_EQ(pool.slot(s).first, 0u);
        EXPECT_NE(pool.slot(s).vao, pool.slot(1).vao);
        // Looks up the first vertex of the last block in the first array. For tier 2 that is
        // 16,383 << 2 = 65,532, whose owner is 16,383 because the loop used its index as owner.
        EXPECT_EQ(pool.lookup(pool.slot(1).vao, (c.blocks_per_buffer - 1) << c.tier).second,
                  int(c.blocks_per_buffer - 1));
        pool.destroy_gl();
    }
}

TEST_F(GlObjects, ViewerSharedUseCountAndShapes)
{
    ViewerShared<FakeGl> vs;
    vs.acquire();
    vs.acquire();
    EXPECT_EQ(fake_gl().count["glGenBuffers"], 1); // the shape buffer is built once
    const GLuint buffer = vs.shape_buffer();
    // Two acquires need two releases: the first leaves the buffer in place, the second deletes it
    // and sets the name to 0.
    vs.release();
    EXPECT_EQ(vs.shape_buffer(), buffer);
    EXPECT_TRUE(fake_gl().deleted_buffers.empty());
    vs.release();
    EXPECT_EQ(vs.shape_buffer(), 0u);
    EXPECT_EQ(fake_gl().deleted_buffers, std::vector<GLuint>{buffer});

    auto t = viewer_shape_table();
    ASSERT_EQ(t.size(), 132u);
    EXPECT_EQ(t[3], (std::array<float, 3>{1, -1, 0}));
    EXPECT_EQ(t[59], (std::array<float, 3>{1, 1, 0}));
    EXPECT_EQ(t[80], (std::array<float, 3>{0, 0, 0}));
    EXPECT_NEAR(t[108][0], 0, 1e-7);
    EXPECT_NEAR(t[108][1], 1, 1e-7);
}

TEST_F(GlObjects, ViewerSharedCubeTextures)
{
    ViewerShared<FakeGl> vs;
    // Five voxels of 2 bytes take 10 bytes, padded to 16, so the texture is 8 texels wide rather
    // than 5.
    cube u16(cube_type::u16, {5, 3, 2});
    int a = vs.create_cube_texture(u16);
    EXPECT_EQ(a, 1);
    ASSERT_EQ(fake_gl().tex3d_width.size(), 1u);
    EXPECT_EQ(fake_gl().tex3d_width[0], 8); // the padded row: 16 bytes of 2-byte voxels
    const GLuint tex = vs.texture(a);
    EXPECT_NE(tex, 0u);

    cube i32(cube_type::i32, {4, 4, 4});
    // A cube without a texture still gets a slot number, so callers must test texture(b) and not
    // the number.
    int b = vs.create_cube_texture(i32);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(vs.texture(b), 0u); // no texture for this voxel type
    EXPECT_EQ(fake_gl().tex3d_width.size(), 1u);

    vs.release_cube_texture(a);
    EXPECT_EQ(vs.texture(a), 0u);
    EXPECT_EQ(fake_gl().deleted_textures, std::vector<GLuint>{tex});
    EXPECT_EQ(vs.create_cube_texture(u16), a); // the freed slot comes back
    vs.release_cube_texture(0);                // ignored
    vs.release_cube_texture(b);
    vs.release_cube_texture(b); // already 0: left alone
    EXPECT_EQ(vs.create_cube_texture(u16), b);

    // A failed upload drops the texture and says why; the slot stays usable.
    fake_gl().errors = {GL_OUT_OF_MEMORY};
    GLenum err = 0;
    // A failed upload also returns a usable slot number; the failure shows only in err and in the
    // texture name 0.
    int c = vs.create_cube_texture(u16, &err);
    EXPECT_EQ(err, GLenum(GL_OUT_OF_MEMORY));
    EXPECT_EQ(vs.texture(c), 0u);
    // The two deletions are the texture released from slot a earlier and the one dropped by this
    // failed upload.
    EXPECT_EQ(fake_gl().deleted_textures.size(), 2u);
    vs.release_cube_texture(c);
    EXPECT_EQ(vs.create_cube_texture(u16), c);
}

} // namespace
} // namespace vorn::fix::test
