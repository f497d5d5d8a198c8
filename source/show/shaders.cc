/*
 * Turns shader texts from the GLib resource bundle into linked GL programs. Each build_program
 * overload compiles its stages in turn through compile_shader, which looks up the text, splices in
 * the defines and checks the outcome; finish_program then links the stages and deletes the
 * shaders. Until then a shader_holder owns each finished shader, so a failure in a later stage
 * still frees the earlier ones. The GL error flag is shared with all other GL code, so an error
 * left pending by an earlier call can surface here as a failed build.
 */
#include "show/shaders.hh"

#include "vorn/gl-error.hh"
#include "vorn/print.hh"

#include <gio/gio.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorn::show {

namespace {

// Owns a shader name while a program is built; one still owned on an error path is deleted.
struct shader_holder {
    GLuint name = 0;
    explicit shader_holder(GLuint n) : name(n) {}
    // Moving zeroes the source, so a name has one owner and is deleted once.
    shader_holder(shader_holder&& o) noexcept : name(std::exchange(o.name, 0)) {}
    shader_holder& operator=(shader_holder&&) = delete;
    ~shader_holder()
    {
        // A name is still held here only when an exception unwinds past the holder; on the normal
        // path drop or a release has already zeroed it.
        if (name) {
            print("shader not deleted");
            glDeleteShader(name);
        }
    }
    void drop()
    {
        glDeleteShader(name);
        name = 0;
    }
};

std::string resource_text(const std::string& path)
{
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes)
        throw std::runtime_error(path);
    gsize n = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    // GLib gives a null pointer for empty data, and a std::string must not be built from null.
    std::string text(p ? p : "", p ? n : 0);
    g_bytes_unref(bytes);
    return text;
}

GLuint finish_program(std::vector<shader_holder>& shaders)
{
    std::vector<GLuint> names;
    for (auto& s : shaders)
        names.push_back(s.name);
    GLuint prog = 0;
    // The callers pass either two or three shaders; the default case reads names[2], so a shorter
    // list must not reach it.
    switch (names.size()) {
    case 2:
        prog = link_program({names[0], names[1]});
        break;
    default:
        prog = link_program({names[0], names[1], names[2]});
        break;
    }
    // link_program reads the error flag before it detaches, so an error from detaching shows up
    // here. The holders still own the shaders and free them as the exception leaves.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteProgram(prog);
        throw std::runtime_error("err link2");
    }
    for (auto& s : shaders)
        s.drop();
    return prog;
}

} // namespace

std::string shader_path(const char* name)
{
    return std::string("/org/vornproject/Vorn/Show/glsl/") + name;
}

std::vector<std::string> shader_pieces(const std::string& text, const std::string& defines)
{
    if (defines.empty())
        return {text};
    auto nl = text.find('\n');
    if (nl == std::string::npos)
        return {text, defines};
    return {text.substr(0, nl + 1), defines, "\n#line 2\n", text.substr(nl + 1)};
}

GLuint compile_shader(GLenum type, const std::string& path, const std::string& defines)
{
    const std::string text = resource_text(path);
    shader_holder sh(glCreateShader(type));
    // Owns the characters that ptrs points into, so it has to live until glShaderSource has copied
    // them.
    const std::vector<std::string> pieces = shader_pieces(text, defines);
    std::vector<const GLchar*> ptrs;
    std::vector<GLint> lens;
    for (auto& p : pieces) {
        ptrs.push_back(p.data());
        lens.push_back(static_cast<GLint>(p.size()));
    }
    glShaderSource(sh.name, static_cast<GLsizei>(ptrs.size()), ptrs.data(), lens.data());
    glCompileShader(sh.name);
    GLint ok = GL_FALSE;
    glGetShaderiv(sh.name, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[512] = {};
        glGetShaderInfoLog(sh.name, sizeof log, nullptr, log);
        log[sizeof log - 1] = 0;
        print("vshader: ", log);
        sh.drop();
        throw std::runtime_error(log);
    }
    if (glGetError() != GL_NO_ERROR) {
        sh.drop();
        throw std::runtime_error("err compile");
    }
    // Hands the name to the caller; the holder is left with 0 and its destructor does nothing.
    return std::exchange(sh.name, 0);
}

GLuint link_program(std::initializer_list<GLuint> shaders)
{
    GLuint prog = glCreateProgram();
    for (GLuint s : shaders)
        glAttachShader(prog, s);
    glLinkProgram(prog);
    GLint ok = GL_FALSE;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    // Checked before the link status, so a GL error is reported in place of the driver's log.
    if (glGetError() != GL_NO_ERROR) {
        glDeleteProgram(prog);
        throw std::runtime_error("err get prog status");
    }
    if (ok != GL_TRUE) {
        char log[512] = {};
        glGetProgramInfoLog(prog, sizeof log, nullptr, log);
        log[sizeof log - 1] = 0;
        print("prog: ", log);
        glDeleteProgram(prog);
        throw std::runtime_error(log);
    }
    // GL keeps a deleted shader alive while it is attached to a program; detaching lets the later
    // glDeleteShader free it at once.
    for (GLuint s : shaders)
        glDetachShader(prog, s);
    return prog;
}

GLuint build_program(const char* vert, const char* geom, const char* frag,
                     const std::string& defines)
{
    std::vector<shader_holder> shaders;
    shaders.reserve(3);
    shaders.emplace_back(compile_shader(GL_VERTEX_SHADER, shader_path(vert), defines));
    shaders.emplace_back(compile_shader(GL_GEOMETRY_SHADER, shader_path(geom), defines));
    shaders.emplace_back(compile_shader(GL_FRAGMENT_SHADER, shader_path(frag), defines));
    return finish_program(shaders);
}

GLuint build_program(const char* vert, const char* frag)
{
    std::vector<shader_holder> shaders;
    shaders.reserve(2);
    shaders.emplace_back(compile_shader(GL_VERTEX_SHADER, shader_path(vert), {}));
    shaders.emplace_back(compile_shader(GL_FRAGMENT_SHADER, shader_path(frag), {}));
    return finish_program(shaders);
}

GLint uniform_location(GLuint prog, const char* name)
{
    GLint loc = glGetUniformLocation(prog, name);
    gl::check_error(glGetError(), "get uniform loc");
    // The driver also gives -1 for a uniform it optimised away. That is no failure: glUniform
    // calls ignore location -1.
    if (loc == -1)
        print("get loc failed: ", prog, " ", name, " ", loc);
    return loc;
}

} // namespace vorn::show
