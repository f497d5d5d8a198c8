// Owning wrappers of the editor's OpenGL objects: framebuffers with their textures, vertex
// arrays with their buffer, shaders and programs.
//
// Each wrapper is a template over its function table F and derives privately from it, so it
// carries its own resolved table (OpenGLFunctions in the program, a recording table in tests).
// F provides initializeOpenGLFunctions() and the GL 3.3 core entry points used here. Creating
// runs with a GL context current; deleting the GL objects is the owner's explicit step, which
// sets the names back to 0. Destructors never call GL: they write one debug line for each name
// still set.
#pragma once

#include "vorn/gl-error.hh"
#include "vorn/print.hh"

#include <QFile>
#include <QtGui/qopengl.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::gl {

// Resolves the table's entry points for the current context.
template <class F>
void initialize_functions(F& f)
{
    if (!f.initializeOpenGLFunctions())
        throw std::runtime_error("failed to initialize opengl functions");
}

template <class F>
class Framebuffer_base : private F {
public:
    Framebuffer_base() = default;
    Framebuffer_base(const Framebuffer_base&) = delete;
    Framebuffer_base& operator=(const Framebuffer_base&) = delete;
    virtual ~Framebuffer_base()
    {
        if (fbo != 0)
            print("fbo not deleted");
    }

    F& gl() noexcept { return *this; }
    void initialize() { initialize_functions<F>(*this); }

    // Binds the framebuffer and attaches textures[0] as depth-stencil (or at depth_attachment),
    // the others as colour attachments 0, 1, ...; the draw buffers are those colour attachments.
    // Throws "err check fbo <status>" unless the framebuffer is complete; it stays bound.
    template <std::size_t N>
    void attach(const std::array<GLuint, N>& textures, GLenum target,
                GLenum depth_attachment = GL_DEPTH_STENCIL_ATTACHMENT)
    {
        static_assert(N >= 2 && N <= 4);
        F& f = *this;
        f.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        f.glFramebufferTexture2D(GL_FRAMEBUFFER, depth_attachment, target, textures[0], 0);
        std::array<GLenum, N - 1> bufs{};
        for (std::size_t i = 1; i < N; ++i) {
            bufs[i - 1] = static_cast<GLenum>(GL_COLOR_ATTACHMENT0 + (i - 1));
            f.glFramebufferTexture2D(GL_FRAMEBUFFER, bufs[i - 1], target, textures[i], 0);
        }
        f.glDrawBuffers(static_cast<GLsizei>(bufs.size()), bufs.data());
        GLenum status = f.glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE)
            throw std::runtime_error("err check fbo " + std::to_string(status));
    }

    // Deletes the framebuffer (context current); textures are the derived class's.
    void destroy_framebuffer()
    {
        if (fbo != 0)
            static_cast<F&>(*this).glDeleteFramebuffers(1, &fbo);
        fbo = 0;
    }

    GLuint fbo{};
};

// Allocates level 0 of a bound 2-D texture with nearest filtering.
template <class F>
void allocate_texture(F& f, GLint internal, GLsizei width, GLsizei height, GLenum format,
                      GLenum type)
{
    f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f.glTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, format, type, nullptr);
}

// A framebuffer with a depth-stencil and a colour texture.
template <class F>
class Framebuffer : public Framebuffer_base<F> {
public:
    ~Framebuffer() override { report_textures(tex); }

    void create(GLsizei width, GLsizei height)
    {
        this->initialize();
        F& f = this->gl();
        f.glGenFramebuffers(1, &this->fbo);
        f.glGenTextures(2, tex.data());
        f.glBindTexture(GL_TEXTURE_2D, tex[0]);
        allocate_texture(f, GL_DEPTH24_STENCIL8, width, height, GL_DEPTH_STENCIL,
                         GL_UNSIGNED_INT_24_8);
        check_error(f.glGetError(), "err tex2d depth");
        f.glBindTexture(GL_TEXTURE_2D, tex[1]);
        allocate_texture(f, GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
        check_error(f.glGetError(), "err tex2d col");
        this->attach(tex, GL_TEXTURE_2D);
    }

    // Re-allocates both textures at a new size.
    void resize(GLsizei width, GLsizei height)
    {
        F& f = this->gl();
        f.glBindTexture(GL_TEXTURE_2D, tex[0]);
        f.glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, width, height, 0, GL_DEPTH_STENCIL,
                       GL_UNSIGNED_INT_24_8, nullptr);
        check_error(f.glGetError(), "err tex2d");
        f.glBindTexture(GL_TEXTURE_2D, tex[1]);
        f.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                       nullptr);
        check_error(f.glGetError(), "err tex2d");
    }

    // Deletes the textures and the framebuffer (context current).
    void destroy()
    {
        destroy_textures(this->gl(), tex);
        this->destroy_framebuffer();
    }

    std::array<GLuint, 2> tex{}; // depth-stencil, colour

    template <std::size_t N>
    static void report_textures(const std::array<GLuint, N>& t)
    {
        for (GLuint name : t)
            if (name != 0)
                print("fbo.tex not deleted");
    }
    template <std::size_t N>
    static void destroy_textures(F& f, std::array<GLuint, N>& t)
    {
        for (GLuint& name : t) {
            if (name != 0)
                f.glDeleteTextures(1, &name);
            name = 0;
        }
    }
};

// The pick framebuffer: depth-stencil, id and position textures, made by the owner.
template <class F>
class PickFramebuffer : public Framebuffer_base<F> {
public:
    ~PickFramebuffer() override { Framebuffer<F>::report_textures(tex); }

    void destroy()
    {
        Framebuffer<F>::destroy_textures(this->gl(), tex);
        this->destroy_framebuffer();
    }

    std::array<GLuint, 3> tex{}; // depth-stencil, id, position
};

template <class F>
class VertexArray_base : private F {
public:
    VertexArray_base() = default;
    VertexArray_base(const VertexArray_base&) = delete;
    VertexArray_base& operator=(const VertexArray_base&) = delete;
    virtual ~VertexArray_base()
    {
        if (vao != 0)
            print("vao not deleted");
    }

    F& gl() noexcept { return *this; }
    void initialize() { initialize_functions<F>(*this); }

    GLuint vao{};
};

// A vertex array over one buffer of the editor's 16-byte vertex: three GL_INT coordinates
// (attribute 0) and one unsigned attribute word (attribute 1).
template <class F>
class VertexArray : public VertexArray_base<F> {
public:
    ~VertexArray() override
    {
        if (vbo != 0)
            print("vao.vbo not deleted");
    }

    // Makes and binds the vertex array and its buffer; no storage is allocated.
    void create(std::size_t position_offset, std::size_t misc_offset)
    {
        this->initialize();
        F& f = this->gl();
        f.glGenVertexArrays(1, &this->vao);
        f.glBindVertexArray(this->vao);
        f.glGenBuffers(1, &vbo);
        f.glBindBuffer(GL_ARRAY_BUFFER, vbo);
        check_error(f.glGetError(), "err vao");
        f.glEnableVertexAttribArray(0);
        f.glVertexAttribIPointer(0, 3, GL_INT, 16, reinterpret_cast<void*>(position_offset));
        f.glEnableVertexAttribArray(1);
        f.glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, 16, reinterpret_cast<void*>(misc_offset));
        check_error(f.glGetError(), "err vao attribs");
    }

    // Deletes the buffer and the vertex array (context current).
    void destroy()
    {
        F& f = this->gl();
        if (vbo != 0)
            f.glDeleteBuffers(1, &vbo);
        vbo = 0;
        if (this->vao != 0)
            f.glDeleteVertexArrays(1, &this->vao);
        this->vao = 0;
    }

    GLuint vbo{};
};

template <class F>
class Shader : private F {
public:
    Shader() = default;
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    virtual ~Shader()
    {
        if (shader != 0)
            print("shader not deleted");
    }

    F& gl() noexcept { return *this; }
    void initialize() { initialize_functions<F>(*this); }

    // Compiles the resource file ":" + path. The defines go after the first line, followed by
    // "#line 2", so that the version line stays first and the log's line numbers are the file's.
    void create(GLenum type, std::string_view path, std::string_view defines)
    {
        initialize();
        F& f = *this;
        shader = f.glCreateShader(type);
        QFile file(QString::fromUtf8(":") + QString::fromUtf8(path.data(), int(path.size())));
        QByteArray text;
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            text = file.readAll();
        if (text.isEmpty())
            throw std::runtime_error(std::string(path));
        std::array<const GLchar*, 4> pieces{};
        std::array<GLint, 4> lengths{};
        GLsizei count = 0;
        auto add = [&](const char* p, std::size_t n) {
            pieces[static_cast<std::size_t>(count)] = p;
            lengths[static_cast<std::size_t>(count)] = static_cast<GLint>(n);
            ++count;
        };
        static constexpr std::string_view line2 = "\n#line 2\n";
        const int nl = text.indexOf('\n');
        if (defines.empty()) {
            add(text.constData(), std::size_t(text.size()));
        } else if (nl >= 0) {
            add(text.constData(), std::size_t(nl) + 1);
            add(defines.data(), defines.size());
            add(line2.data(), line2.size());
            add(text.constData() + nl + 1, std::size_t(text.size() - nl - 1));
        } else {
            add(text.constData(), std::size_t(text.size()));
            add(defines.data(), defines.size());
        }
        f.glShaderSource(shader, count, pieces.data(), lengths.data());
        f.glCompileShader(shader);
        GLint ok = 0;
        f.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
        if (ok != GL_TRUE) {
            std::array<GLchar, 512> log{};
            GLsizei len = 0;
            f.glGetShaderInfoLog(shader, GLsizei(log.size()), &len, log.data());
            std::string msg(log.data(), static_cast<std::size_t>(std::clamp<GLsizei>(len, 0, 511)));
            print("vshader: ", msg);
            throw std::runtime_error(msg);
        }
        if (f.glGetError() != 0)
            throw std::runtime_error("err compile");
    }

    void destroy()
    {
        if (shader != 0)
            static_cast<F&>(*this).glDeleteShader(shader);
        shader = 0;
    }

    GLuint shader{};
};

template <class F>
class Program : private F {
public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    virtual ~Program()
    {
        if (program != 0)
            print("prog not deleted");
    }

    F& gl() noexcept { return *this; }
    void initialize() { initialize_functions<F>(*this); }

    // Links the shaders into a new program; they are detached again after a successful link.
    void create(std::initializer_list<GLuint> shaders)
    {
        initialize();
        F& f = *this;
        program = f.glCreateProgram();
        for (GLuint s : shaders)
            f.glAttachShader(program, s);
        f.glLinkProgram(program);
        GLint ok = 0;
        f.glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (f.glGetError() != 0)
            throw std::runtime_error("err get prog status");
        if (ok == GL_TRUE) {
            for (GLuint s : shaders)
                f.glDetachShader(program, s);
            return;
        }
        std::array<GLchar, 512> log{};
        GLsizei len = 0;
        f.glGetProgramInfoLog(program, GLsizei(log.size()), &len, log.data());
        std::string msg(log.data(), static_cast<std::size_t>(std::clamp<GLsizei>(len, 0, 511)));
        print("prog: ", msg);
        throw std::runtime_error(msg);
    }

    // The uniform's location; -1 (only logged) when the program has no such active uniform.
    GLint uniform_location(const char* name)
    {
        F& f = *this;
        GLint loc = f.glGetUniformLocation(program, name);
        check_error(f.glGetError(), "get uniform loc");
        if (loc == -1)
            print("get loc failed: ", program, ' ', name, ' ', -1);
        return loc;
    }

    void destroy()
    {
        if (program != 0)
            static_cast<F&>(*this).glDeleteProgram(program);
        program = 0;
    }

    GLuint program{};
};

namespace detail {
template <class F, std::size_t N>
void link_shaders(Program<F>& prog, const std::array<std::pair<GLenum, std::string_view>, N>& srcs,
                  std::string_view defines)
{
    std::array<Shader<F>, N> shaders;
    struct cleanup {
        std::array<Shader<F>, N>& s;
        ~cleanup()
        {
            for (auto& sh : s)
                sh.destroy();
        }
    } done{shaders};
    for (std::size_t i = 0; i < N; ++i)
        shaders[i].create(srcs[i].first, srcs[i].second, defines);
    if constexpr (N == 3)
        prog.create({shaders[0].shader, shaders[1].shader, shaders[2].shader});
    else
        prog.create({shaders[0].shader, shaders[1].shader});
    if (prog.gl().glGetError() != 0)
        throw std::runtime_error("err link2");
}
} // namespace detail

// Builds the program from a vertex, a geometry and a fragment shader resource; only the
// program remains afterwards (the shaders are deleted, also when something fails).
template <class F>
void link_program(Program<F>& prog, std::string_view vert, std::string_view geom,
                  std::string_view frag, std::string_view defines)
{
    detail::link_shaders<F, 3>(
        prog, {{{GL_VERTEX_SHADER, vert}, {GL_GEOMETRY_SHADER, geom}, {GL_FRAGMENT_SHADER, frag}}},
        defines);
}

template <class F>
void link_program(Program<F>& prog, std::string_view vert, std::string_view frag,
                  std::string_view defines)
{
    detail::link_shaders<F, 2>(prog, {{{GL_VERTEX_SHADER, vert}, {GL_FRAGMENT_SHADER, frag}}},
                               defines);
}

} // namespace vorn::gl
