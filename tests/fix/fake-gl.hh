// A recording stand-in for the GL function table: the GL wrappers, the shared viewer state, the
// vertex-array pool and the render cache run over it without a GL context. Every wrapper holds
// its own copy of the table, so all copies write into one process-wide log.
#pragma once

#include <QtGui/qopengl.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vorn::fix::test {

// Records calls made through the fake GL table and lets a test script the answers they get back. A
// method of FakeGl notes its entry point here and, where a test needs them, keeps arguments such
// as index data, shader text or deleted names. Answers flow the other way: a test sets the status
// fields, info_log, errors or init_ok first, and the matching query returns them. State outlives
// any one FakeGl object, so a test that counts calls needs a reset before it starts.
struct FakeGlLog {
    std::vector<std::string> calls;   // entry point names in call order
    std::map<std::string, int> count; // calls by name
    // One counter serves textures, buffers, shaders and the other kinds, so no two objects share a
    // name between resets, and 0 stays free as GL's "no object".
    GLuint next_name = 1;
    // The defaults describe a working driver; a test changes a status before the call whose
    // failure path it wants to run.
    GLenum fbo_status = GL_FRAMEBUFFER_COMPLETE;
    GLint compile_status = GL_TRUE;
    GLint link_status = GL_TRUE;
    std::string info_log;
    std::vector<GLenum> errors; // returned by glGetError, first to last
    bool init_ok = true;
    std::vector<std::string> sources; // one per glShaderSource: the pieces joined
    std::vector<std::vector<std::string>> pieces;
    std::vector<GLuint> deleted_textures, deleted_buffers;
    std::vector<std::vector<GLuint>> element_uploads;         // each GL_ELEMENT_ARRAY_BUFFER upload
    std::vector<std::pair<GLintptr, GLsizeiptr>> sub_data;    // glBufferSubData offset, size
    std::map<GLuint, std::vector<unsigned char>> array_bytes; // what glBufferSubData wrote
    std::vector<GLsizei> tex3d_width;
    std::vector<GLsizei> draw_elements; // index count of each glDrawElements
    // Set by glBindBuffer. While nothing is bound the value is 0, and glBufferSubData then files
    // array data under key 0.
    GLenum bound_array = 0, bound_element = 0;

    // Also restarts names at 1, so an object that kept its name across a reset can share it with a
    // new one.
    void reset() { *this = FakeGlLog{}; }
};

// The function is inline, so its static is the same object in every translation unit that includes
// the header. Writes to the log take no lock.
inline FakeGlLog& fake_gl()
{
    static FakeGlLog log;
    return log;
}

class FakeGl {
public:
    virtual ~FakeGl() = default;
    bool initializeOpenGLFunctions()
    {
        note("initializeOpenGLFunctions");
        return fake_gl().init_ok;
    }

    GLenum glGetError()
    {
        auto& l = fake_gl();
        // An empty queue reads as GL_NO_ERROR, so a loop that drains errors comes to an end: with
        // two queued, the third call returns 0. This query leaves no entry in calls.
        if (l.errors.empty())
            return 0;
        GLenum e = l.errors.front();
        l.errors.erase(l.errors.begin());
        return e;
    }

    void glGenFramebuffers(GLsizei n, GLuint* out) { gen("glGenFramebuffers", n, out); }
    void glGenTextures(GLsizei n, GLuint* out) { gen("glGenTextures", n, out); }
    void glGenBuffers(GLsizei n, GLuint* out) { gen("glGenBuffers", n, out); }
    void glGenVertexArrays(GLsizei n, GLuint* out) { gen("glGenVertexArrays", n, out); }
    GLuint glCreateShader(GLenum) { return make("glCreateShader"); }
    GLuint glCreateProgram() { return make("glCreateProgram"); }

    void glDeleteFramebuffers(GLsizei, const GLuint*) { note("glDeleteFramebuffers"); }
    void glDeleteTextures(GLsizei n, const GLuint* t)
    {
        note("glDeleteTextures");
        // Names are kept as passed, with zeros and repeats, so a test can spot a double deletion.
        fake_gl().deleted_textures.insert(fake_gl().deleted_textures.end(), t, t + n);
    }
    void glDeleteBuffers(GLsizei n, const GLuint* b)
    {
        note("glDeleteBuffers");
        fake_gl().deleted_buffers.insert(fake_gl().deleted_buffers.end(), b, b + n);
    }
    void glDeleteVertexArrays(GLsizei, const GLuint*) { note("glDeleteVertexArrays"); }
    void glDeleteShader(GLuint) { note("glDeleteShader"); }
    void glDeleteProgram(GLuint) { note("glDeleteProgram"); }

    void glBindFramebuffer(GLenum, GLuint) { note("glBindFramebuffer"); }
    void glBindTexture(GLenum, GLuint) { note("glBindTexture"); }
    void glBindVertexArray(GLuint) { note("glBindVertexArray"); }
    // Any target other than GL_ELEMENT_ARRAY_BUFFER replaces bound_array, the key under which
    // glBufferSubData stores its bytes.
    void glBindBuffer(GLenum target, GLuint b)
    {
        note("glBindBuffer");
        (target == GL_ELEMENT_ARRAY_BUFFER ? fake_gl().bound_element : fake_gl().bound_array) = b;
    }
    void glActiveTexture(GLenum) { note("glActiveTexture"); }
    void glTexParameteri(GLenum, GLenum, GLint) { note("glTexParameteri"); }
    void glTexImage2D(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)
    {
        note("glTexImage2D");
    }
    void glTexImage3D(GLenum, GLint, GLint, GLsizei w, GLsizei, GLsizei, GLint, GLenum, GLenum,
                      const void*)
    {
        note("glTexImage3D");
        // Of the three dimensions only the width is kept.
        fake_gl().tex3d_width.push_back(w);
    }
    void glFramebufferTexture2D(GLenum, GLenum, GLenum, GLuint, GLint)
    {
        note("glFramebufferTexture2D");
    }
    void glDrawBuffers(GLsizei, const GLenum*) { note("glDrawBuffers"); }
    GLenum glCheckFramebufferStatus(GLenum) { return fake_gl().fbo_status; }

    void glEnableVertexAttribArray(GLuint) { note("glEnableVertexAttribArray"); }
    void glVertexAttribIPointer(GLuint, GLint, GLenum, GLsizei, const void*)
    {
        note("glVertexAttribIPointer");
    }
    void glVertexAttribPointer(GLuint, GLint, GLenum, GLboolean, GLsizei, const void*)
    {
        note("glVertexAttribPointer");
    }
    void glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum)
    {
        note("glBufferData");
        // A null pointer only reserves storage, so it adds no upload. The size is in bytes: 12
        // bytes of GLuint indices become three entries. Data for other targets is not kept here;
        // array_bytes grows through glBufferSubData alone.
        if (target == GL_ELEMENT_ARRAY_BUFFER && data != nullptr) {
            auto* p = static_cast<const GLuint*>(data);
            fake_gl().element_uploads.emplace_back(p, p + size / GLsizeiptr(sizeof(GLuint)));
        }
    }
    void glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void* data)
    {
        note("glBufferSubData");
        auto& l = fake_gl();
        // Offset and size are logged for every target, even when data is null; the bytes
        // themselves only for array buffers.
        l.sub_data.emplace_back(offset, size);
        if (target == GL_ARRAY_BUFFER && data != nullptr) {
            auto& bytes = l.array_bytes[l.bound_array];
            // Grows the copy to the end of the write and never shrinks it; a gap is filled with
            // zeros. Writing 4 bytes at offset 8 into an empty entry gives 12 bytes, the first
            // eight zero.
            if (bytes.size() < std::size_t(offset + size))
                bytes.resize(std::size_t(offset + size));
            std::memcpy(bytes.data() + offset, data, std::size_t(size));
        }
    }
    void glDrawElements(GLenum, GLsizei count, GLenum, const void*)
    {
        note("glDrawElements");
        fake_gl().draw_elements.push_back(count);
    }
    void glDrawArrays(GLenum, GLint, GLsizei) { note("glDrawArrays"); }
    void glEnable(GLenum) { note("glEnable"); }
    void glDisable(GLenum) { note("glDisable"); }
    void glPrimitiveRestartIndex(GLuint) { note("glPrimitiveRestartIndex"); }
    void glUseProgram(GLuint) { note("glUseProgram"); }
    void glUniform1f(GLint, GLfloat) { note("glUniform1f"); }
    void glUniform2f(GLint, GLfloat, GLfloat) { note("glUniform2f"); }
    void glUniform3f(GLint, GLfloat, GLfloat, GLfloat) { note("glUniform3f"); }
    void glUniform1ui(GLint, GLuint) { note("glUniform1ui"); }
    void glUniform3i(GLint, GLint, GLint, GLint) { note("glUniform3i"); }
    void glUniformMatrix4fv(GLint, GLsizei, GLboolean, const GLfloat*)
    {
        note("glUniformMatrix4fv");
    }

    void glShaderSource(GLuint, GLsizei count, const GLchar* const* s, const GLint* len)
    {
        note("glShaderSource");
        std::string all;
        std::vector<std::string> parts;
        for (GLsizei i = 0; i < count; ++i) {
            // Without a length array each piece must end in a null character; with one, each
            // length is taken as it stands and must not be negative.
            parts.emplace_back(s[i], len ? std::size_t(len[i]) : std::strlen(s[i]));
            all += parts.back();
        }
        fake_gl().sources.push_back(all);
        fake_gl().pieces.push_back(parts);
    }
    void glCompileShader(GLuint) { note("glCompileShader"); }
    // The answer is the compile status whichever parameter is asked for, and the call is not
    // logged.
    void glGetShaderiv(GLuint, GLenum, GLint* v) { *v = fake_gl().compile_status; }
    void glGetShaderInfoLog(GLuint, GLsizei max, GLsizei* len, GLchar* out) { info(max, len, out); }
    void glAttachShader(GLuint, GLuint) { note("glAttachShader"); }
    void glDetachShader(GLuint, GLuint) { note("glDetachShader"); }
    void glLinkProgram(GLuint) { note("glLinkProgram"); }
    void glGetProgramiv(GLuint, GLenum, GLint* v) { *v = fake_gl().link_status; }
    void glGetProgramInfoLog(GLuint, GLsizei max, GLsizei* len, GLchar* out)
    {
        info(max, len, out);
    }
    // Every uniform counts as found, since GL reports a missing one as -1, and all of them share
    // one location.
    GLint glGetUniformLocation(GLuint, const GLchar*) { return 3; }

private:
    static void note(const char* name)
    {
        // The two records move together: calls gives the order, count the total by name. Looking
        // up an absent name in count with [] yields 0.
        fake_gl().calls.emplace_back(name);
        ++fake_gl().count[name];
    }
    static GLuint make(const char* name)
    {
        note(name);
        return fake_gl().next_name++;
    }
    // Logs one call however many names are asked for: with next_name at 4 and n at 3, out receives
    // 4, 5, 6.
    static void gen(const char* name, GLsizei n, GLuint* out)
    {
        note(name);
        for (GLsizei i = 0; i < n; ++i)
            out[i] = fake_gl().next_name++;
    }
    static void info(GLsizei max, GLsizei* len, GLchar* out)
    {
        const std::string& s = fake_gl().info_log;
        // Leaves room for the terminator, so max must be at least 1. With max 5 the log "failure"
        // comes back as "fail" and len as 4, the terminator not counted.
        auto n = std::min<std::size_t>(s.size(), std::size_t(max) - 1);
        std::memcpy(out, s.data(), n);
        out[n] = 0;
        *len = GLsizei(n);
    }
};

} // namespace vorn::fix::test
