// The OpenGL side of the proofreading canvas: the programs and the static geometry shared by
// every canvas of one context share group, and per canvas the four framebuffers with their
// textures on fixed units, the pool of vertex arrays of the model's edges, the matrices, the
// mouse state and the stored pick ray. GUI thread only.
#pragma once

#include "fix/gl/gl-objects.hh"
#include "fix/gl/opengl-functions.hh"
#include "fix/gl/shader-programs.hh"
#include "fix/gl/viewer-shared.hh"
#include "proofread/canvas/canvas.hh"

#include <QColor>
#include <QMatrix4x4>
#include <QPoint>
#include <QVector3D>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <unordered_map>
#include <vector>

class QOpenGLContext;
class QOpenGLContextGroup;

namespace vorn::proofread {

using Funcs = OpenGLFunctions;

// Reads glGetError after the GL calls just made; a non-zero code throws std::runtime_error
// "<file>:<line>: GL Error <code>" naming the caller.
void gl_checked(Funcs& f, std::source_location at = std::source_location::current());

// Render and framebuffer sizes of a logical widget size: the render size is the device size
// divided by (scale factor + 1); the framebuffers are kept while they exceed the render size by
// at most 128 pixels, else made 49 to 64 pixels larger and rounded to 16.
struct CanvasSizes {
    int render_w{}, render_h{};
    int fb_w{}, fb_h{};
};
CanvasSizes canvas_sizes(int width, int height, double ratio, int scale_factor,
                         const std::optional<std::pair<int, int>>& current);

// Slots of the shared program table.
enum ProgramSlot : int { volume = 0, vert = 2, line2 = 3, mark = 5, sort = 6, edge_pr = 7 };

// What every canvas of one share group uses: the programs with their uniform locations, the
// static shape geometry and the cube texture slots. Made by the first canvas, freed by the last.
struct CanvasShared {
    std::array<gl::Program<Funcs>, 8> programs;
    std::array<std::unordered_map<std::string, GLint>, 8> uniforms;
    ViewerShared<Funcs> viewer;
    int users{};
    int programs_built{};

    GLint loc(ProgramSlot slot, const char* name) const;

    // The record of the context's share group (a new one when the group has none).
    static std::shared_ptr<CanvasShared> of(QOpenGLContextGroup* group);
};

struct Canvas::PRIV {
    // A framebuffer with a depth, an id, a position and a colour texture.
    class EdgesFramebuffer : public gl::Framebuffer_base<Funcs> {
    public:
        ~EdgesFramebuffer() override { gl::Framebuffer<Funcs>::report_textures(tex); }
        void destroy()
        {
            gl::Framebuffer<Funcs>::destroy_textures(this->gl(), tex);
            this->destroy_framebuffer();
        }
        std::array<GLuint, 4> tex{}; // depth, id, position, colour
    };
    // One vertex array with its buffer of node_attr vertices per edge; entry 0 of the pool is
    // the head of the free list. A freed entry keeps its GL objects for the next edge.
    struct PoolEntry {
        GLuint vao{};
        GLuint vbo{};
        std::uint32_t next_free{};
    };

    explicit PRIV(Canvas* c);

    // GL set-up from initializeGL; throws std::runtime_error with the reason.
    void initialize();
    // Frees every GL object (the context current); nothing when not initialised.
    void destroy();
    void resize_framebuffers();
    void update_matrices();
    void update_cube_matrix();
    void drop_edges(const std::vector<edge_model::edge_id>& edges);
    // A pool entry, bound (vertex array and array buffer) for the caller's upload.
    std::uint32_t alloc_vertex_array();
    // Deletes the GL objects of every pool entry (context current) and empties the pool.
    void destroy_pool();

    // Paint passes.
    void paint();
    // Binds a pass's framebuffer at the render size and clears it.
    void begin_pass(GLuint fbo);
    void paint_edges();
    void paint_opaque();
    void paint_cubes();
    void draw_cube();
    void present(GLuint target);
    bool upload_cube();

    // Mouse.
    bool pick(int x, int y, Position& out);
    bool select_rect(int px, int py, int cx, int cy, std::vector<SelectedNode>& out);
    void update_rubber_band(int px, int py, int cx, int cy);
    // The render-pixel rectangle (x0, x1, y0, y1) of a band between two device points.
    std::array<int, 4> band_rect(int px, int py, int cx, int cy) const;
    std::pair<std::array<double, 3>, std::array<double, 3>> drag_rotation() const;
    node_attr make_point(const QVector3D& offset) const;
    double umpp() const;
    int device_ratio() const { return int(ratio); }

    // Texture units of the framebuffer textures, fixed for the canvas's lifetime.
    void bind_units();
    void write_overlay(int first, const QVector3D* points, int count);

    Canvas* canvas;
    Funcs f;
    // Resource directory of the GLSL sources.
    std::string glsl_dir{gl::glsl_dir};
    bool initialised{};
    std::shared_ptr<CanvasShared> shared;
    QOpenGLContext* context{};
    CanvasSizes sizes{};
    gl::Framebuffer<Funcs> fbo_opaque, fbo_cubes, fbo_scale;
    EdgesFramebuffer fbo_edges;
    std::uint32_t path_slot{};
    std::vector<PoolEntry> pool{PoolEntry{}};
    // The pick ray (vertices 0-1) and the rubber band (2-5) of this canvas.
    GLuint overlay_vao{}, overlay_vbo{};
    std::array<QColor, 15> colours;
    QMatrix4x4 view, view_inv, proj, proj_inv, cube_tex;
    double min_voxel{};
    double max_extent{};
    int cube_slot{};
    double ratio{1};
    int widget_w{}, widget_h{};
    std::int32_t slice_pos{};
    QPoint press{}, last{};
    bool moved{};
    std::uint32_t mode{};
    QMatrix4x4 press_inv;
    QVector3D press_up, press_eye;
    std::array<QVector3D, 2> ray{};
    std::uint32_t paint_bits{};
    std::unordered_map<edge_model::edge_id, std::uint32_t> edge_cache;
    std::vector<std::uint32_t> read_ids, read_pos;
    bool holds_share{};
    std::int64_t fps_last{};
    std::int32_t fps_frames{};
    bool fps_on{};
};

} // namespace vorn::proofread
