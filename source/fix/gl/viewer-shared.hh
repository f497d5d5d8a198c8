// GL state that the editor's viewers share through the shared GL context: the static vertex
// buffer of marker shapes and the full-screen quad, and a pool of reference-counted 3-D
// textures made from image cubes. All of it runs on the GUI thread with a context current.
#pragma once

#include "fix/gl/gl-objects.hh"
#include "vorn/cube.hh"
#include "vorn/print.hh"

#include <QtGui/qopengl.h>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

// The first vertex and the count of each shape in the shape buffer (three floats per vertex).
struct viewer_shape {
    GLint first;
    GLsizei count;
};
inline constexpr viewer_shape shape_quad{0, 4};       // full-screen quad, triangle strip
inline constexpr viewer_shape shape_plus{6, 4};       // plus-shaped cross, lines
inline constexpr viewer_shape shape_open_plus{10, 8}; // cross with an open centre, lines
inline constexpr viewer_shape shape_x{18, 4};
inline constexpr viewer_shape shape_y{22, 4};
inline constexpr viewer_shape shape_z{26, 6};
inline constexpr viewer_shape shape_circle{100, 32}; // line loop
inline constexpr int shape_vertex_count = 132;

// The shape table: 60 shape vertices, 40 reserved zero vertices, a circle of 32.
inline std::vector<std::array<float, 3>> viewer_shape_table()
{
    static constexpr float xy[60][2] = {{-1, 1},
                                        {-1, -1},
                                        {1, 1},
                                        {1, -1},
                                        {1, 0},
                                        {0, 1},
                                        {-1, 0},
                                        {1, 0},
                                        {0, 1},
                                        {0, -1},
                                        {-1, 0},
                                        {-0.4f, 0},
                                        {1, 0},
                                        {0.4f, 0},
                                        {0, -1},
                                        {0, -0.4f},
                                        {0, 1},
                                        {0, 0.4f},
                                        {-0.8f, 1},
                                        {0.8f, -1},
                                        {-1, -1},
                                        {1, 1},
                                        {-0.8f, 1},
                                        {0, 0},
                                        {-1, -1},
                                        {1, 1},
                                        {-1, -1},
                                        {1, 1},
                                        {-0.8f, 1},
                                        {1, 1},
                                        {0.8f, -1},
                                        {-1, -1},
                                        {-1, 1},
                                        {-1, -1},
                                        {1, -1},
                                        {1, 1},
                                        {-1.5f, 1},
                                        {-1, -1},
                                        {1.5f, -1},
                                        {1, 1},
                                        {-0.707f, -0.707f},
                                        {0.707f, 0.707f},
                                        {-0.707f, 0.707f},
                                        {0.707f, -0.707f},
                                        {-1, -0.707f},
                                        {-1, -1},
                                        {-0.707f, -1},
                                        {-1, -1},
                                        {-1, 0.707f},
                                        {-1, 1},
                                        {-0.707f, 1},
                                        {-1, 1},
                                        {1, -0.707f},
                                        {1, -1},
                                        {0.707f, -1},
                                        {1, -1},
                                        {1, 0.707f},
                                        {1, 1},
                                        {0.707f, 1},
                                        {1, 1}};
    std::vector<std::array<float, 3>> out(shape_vertex_count, {0, 0, 0});
    for (int i = 0; i < 60; ++i)
        out[std::size_t(i)] = {xy[i][0], xy[i][1], 0};
    for (int k = 0; k < 32; ++k) {
        double t = k * std::numbers::pi / 16;
        out[std::size_t(100 + k)] = {float(std::cos(t)), float(std::sin(t)), 0};
    }
    return out;
}

template <class F>
class ViewerShared : private F {
public:
    struct TexSlot {
        GLuint texture{};
        int count{};
        int next_free{};
    };

    ViewerShared() = default;
    ViewerShared(const ViewerShared&) = delete;
    ViewerShared& operator=(const ViewerShared&) = delete;

    F& gl() noexcept { return *this; }

    // Takes a use of the shared objects; the first use builds the shape buffer.
    void acquire()
    {
        vorn::gl::initialize_functions<F>(*this);
        if (_use_count > 0) {
            ++_use_count;
            return;
        }
        F& f = *this;
        auto table = viewer_shape_table();
        f.glGenBuffers(1, &_shape_buffer);
        f.glBindBuffer(GL_ARRAY_BUFFER, _shape_buffer);
        f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(table.size() * sizeof(table[0])), table.data(),
                       GL_STATIC_DRAW);
        f.glGenVertexArrays(1, &_shape_vao);
        f.glBindVertexArray(_shape_vao);
        f.glEnableVertexAttribArray(0);
        f.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
        _use_count = 1;
    }

    // Gives a use back; the last one deletes the shape buffer and every cube texture.
    void release()
    {
        if (--_use_count > 0)
            return;
        _use_count = 0;
        F& f = *this;
        if (_shape_buffer != 0)
            f.glDeleteBuffers(1, &_shape_buffer);
        _shape_buffer = 0;
        if (_shape_vao != 0)
            f.glDeleteVertexArrays(1, &_shape_vao);
        _shape_vao = 0;
        for (std::size_t i = 1; i < _slots.size(); ++i) {
            if (_slots[i].texture != 0)
                f.glDeleteTextures(1, &_slots[i].texture);
            _slots[i].texture = 0;
        }
    }

    // A 3-D texture of the cube (level 0 as wide as a padded row), in a new or reused slot.
    // The cube must hold voxels. A voxel type other than u8, u16 and f32 gives a slot without
    // texture.
    // A GL error of the upload (GL_OUT_OF_MEMORY for a large cube) drops the texture, is
    // logged, and is given back through `error` when asked for; the slot is kept without texture.
    int create_cube_texture(const vorn::cube& handle, GLenum* error = nullptr)
    {
        if (error)
            *error = 0;
        const vorn::cube_view c = handle.view();
        int slot = _slots[0].next_free;
        if (slot != 0) {
            _slots[0].next_free = _slots[std::size_t(slot)].next_free;
            _slots[std::size_t(slot)] = {};
        } else {
            slot = int(_slots.size());
            _slots.push_back({});
        }
        const auto type = c.type();
        const auto row = GLsizei(c.ystride() / vorn::voxel_bytes(type));
        vorn::print("update tex ", unsigned(type), ':', row, ':', c.height(), ':', c.depth());
        GLint internal = 0;
        GLenum format = GL_RED, gltype = 0;
        switch (type) {
        case vorn::cube_type::u8:
            internal = GL_R8, gltype = GL_UNSIGNED_BYTE;
            vorn::print("update tex ", 8);
            break;
        case vorn::cube_type::u16:
            internal = GL_R16, gltype = GL_UNSIGNED_SHORT;
            break;
        case vorn::cube_type::f32:
            internal = GL_R32F, gltype = GL_FLOAT;
            vorn::print("update tex ", 32);
            break;
        default:
            break;
        }
        TexSlot& s = _slots[std::size_t(slot)];
        if (internal != 0) {
            F& f = *this;
            f.glGenTextures(1, &s.texture);
            f.glActiveTexture(GL_TEXTURE1);
            f.glBindTexture(GL_TEXTURE_3D, s.texture);
            f.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            f.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            f.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            f.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            f.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
            f.glTexImage3D(GL_TEXTURE_3D, 0, internal, row, GLsizei(c.height()), GLsizei(c.depth()),
                           0, format, gltype, c.data());
            if (GLenum err = f.glGetError(); err != 0) {
                vorn::gl::check_error(err, "update tex");
                f.glDeleteTextures(1, &s.texture);
                s.texture = 0;
                if (error)
                    *error = err;
            }
        }
        ++s.count;
        return slot;
    }

    // Drops one reference of the slot; the last one deletes the texture and frees the slot.
    void release_cube_texture(int slot)
    {
        if (slot <= 0 || std::size_t(slot) >= _slots.size())
            return;
        TexSlot& s = _slots[std::size_t(slot)];
        if (s.count == 0)
            return;
        if (--s.count > 0)
            return;
        if (s.texture != 0)
            static_cast<F&>(*this).glDeleteTextures(1, &s.texture);
        s.texture = 0;
        s.next_free = _slots[0].next_free;
        _slots[0].next_free = slot;
    }

    // Drops the texture of the slot without giving up its references (a failed upload); the
    // slot then draws as one without texture.
    void drop_texture(int slot)
    {
        if (slot <= 0 || std::size_t(slot) >= _slots.size())
            return;
        TexSlot& s = _slots[std::size_t(slot)];
        if (s.texture != 0)
            static_cast<F&>(*this).glDeleteTextures(1, &s.texture);
        s.texture = 0;
    }

    GLuint texture(int slot) const
    {
        return slot > 0 && std::size_t(slot) < _slots.size() ? _slots[std::size_t(slot)].texture
                                                             : 0;
    }
    const std::vector<TexSlot>& tex_slots() const noexcept { return _slots; }
    GLuint shape_buffer() const noexcept { return _shape_buffer; }
    GLuint shape_vao() const noexcept { return _shape_vao; }
    int use_count() const noexcept { return _use_count; }

private:
    GLuint _shape_buffer{};
    int _use_count{};
    std::vector<TexSlot> _slots{TexSlot{}};
    GLuint _shape_vao{};
};
