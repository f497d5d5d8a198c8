// The proofreading canvas's GL resources: set-up, tear-down, framebuffer sizes, matrices, the
// edge cache and the vertex-array pool.
#include "fix/gl/shader-programs.hh"
#include "proofread/canvas/canvas-priv.hh"
#include "vorn/print.hh"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

namespace vorn::proofread {

// Takes one error from the GL error state and throws it with the base name and line held in the
// source location, in the form "name.cc:12: GL Error 1282". The error may stem from any GL call
// since the last check, not just the one before, so checks placed close together narrow down the
// culprit.
void gl_checked(Funcs& f, std::source_location at)
{
    const GLenum code = f.glGetError();
    if (code == GL_NO_ERROR)
        return;
    std::string_view file = at.file_name();
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    throw std::runtime_error(std::string(file) + ":" + std::to_string(at.line()) + ": GL Error " +
                             std::to_string(code));
}

// The render size is the widget size in device pixels divided by the scale factor plus one,
// rounded up when the pixel size is whole: width 801 at ratio 1 and factor 1 gives (801 + 1) / 2 =
// 401. A negative factor counts as 0, and the lower limit of 1 keeps an empty widget from asking
// for textures of size 0.
CanvasSizes canvas_sizes(int width, int height, double ratio, int scale_factor,
                         const std::optional<std::pair<int, int>>& current)
{
    const int s = std::max(scale_factor, 0);
    CanvasSizes out;
    out.render_w = std::max(1, int((width * ratio + s) / (s + 1)));
    out.render_h = std::max(1, int((height * ratio + s) / (s + 1)));
    // An existing framebuffer is kept while it covers the render size with at most 128 pixels to
    // spare in both directions, so that dragging a window edge doesn't reallocate at every step.
    auto keep = [](int fb, int render) { return fb >= render && fb <= render + 128; };
    if (current && keep(current->first, out.render_w) && keep(current->second, out.render_h)) {
        out.fb_w = current->first;
        out.fb_h = current->second;
        return out;
    }
    // Adds 49 to 64 pixels of headroom and ends on a multiple of 16: 1000 becomes 1064 and then
    // 1056. That width is then kept for render widths from 928 to 1056.
    auto round = [](int render) { return (render + 64) - (render + 64) % 16; };
    out.fb_w = round(out.render_w);
    out.fb_h = round(out.render_h);
    return out;
}

// Returns -1 for a name the linked program doesn't use. GL ignores a glUniform call on location
// -1, so callers may set such a uniform without a test.
GLint CanvasShared::loc(ProgramSlot slot, const char* name) const
{
    const auto& m = uniforms[std::size_t(slot)];
    auto it = m.find(name);
    return it == m.end() ? -1 : it->second;
}

// Canvases whose contexts share objects get the same record. The map holds weak pointers, so a
// record lives only as long as its holders, and expired entries are erased on every call so that
// they don't pile up.
std::shared_ptr<CanvasShared> CanvasShared::of(QOpenGLContextGroup* group)
{
    static std::map<QOpenGLContextGroup*, std::weak_ptr<CanvasShared>> records;
    std::erase_if(records, [](const auto& r) { return r.second.expired(); });
    auto& slot = records[group];
    if (auto sp = slot.lock())
        return sp;
    auto sp = std::make_shared<CanvasShared>();
    slot = sp;
    return sp;
}

namespace {

// Frees the programs and the shared geometry of a record that no canvas uses any more.
void free_shared(Funcs& f, CanvasShared& s)
{
    for (auto& p : s.programs)
        p.destroy();
    for (auto& u : s.uniforms)
        u.clear();
    // The viewer may not have been acquired yet when a program failed to build, so it is released
    // only if it is in use.
    if (s.viewer.use_count() > 0)
        s.viewer.release();
    gl::check_error(f.glGetError(), "free shared");
}

// Every active uniform of the program by name.
std::unordered_map<std::string, GLint> active_uniforms(Funcs& f, GLuint program)
{
    std::unordered_map<std::string, GLint> out;
    GLint count = 0;
    f.glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i) {
        std::array<GLchar, 128> name{};
        GLsizei len = 0;
        GLint size = 0;
        GLenum type = 0;
        f.glGetActiveUniform(program, GLuint(i), GLsizei(name.size()), &len, &size, &type,
                             name.data());
        std::string n(name.data(), std::size_t(std::max(len, 0)));
        out[n] = f.glGetUniformLocation(program, n.c_str());
        // GL lists an array uniform as "name[0]"; storing the location under "name" as well lets
        // loc find it either way.
        if (n.size() > 3 && n.ends_with("[0]"))
            out[n.substr(0, n.size() - 3)] = out[n];
    }
    gl_checked(f);
    return out;
}

constexpr std::array<std::pair<ProgramSlot, std::string_view>, 6> build_order{{
    {volume, "volume"},
    {edge_pr, "edge.pr"},
    {line2, "line2"},
    {mark, "mark"},
    {vert, "vert"},
    {sort, "sort.pr"},
}};

const gl::ProgramSources& sources_of(std::string_view name)
{
    for (const auto& p : gl::proofread_programs)
        if (p.name == name)
            return p;
    throw std::logic_error("no program " + std::string(name));
}

// Links every program, fills its uniform table and sets the sampler units. Sampler values are kept
// in the program object, so setting them once here serves all canvases that share the programs. A
// failure leaves earlier programs built; initialize catches it and frees them.
void build_programs(Funcs& f, CanvasShared& s, std::string_view dir)
{
    for (const auto& [slot, name] : build_order) {
        const auto& src = sources_of(name);
        print("program ", src.vert, ' ', src.frag);
        const auto start = std::chrono::steady_clock::now();
        auto& prog = s.programs[std::size_t(slot)];
        try {
            gl::link_program(prog, src, dir);
        } catch (const std::exception& e) {
            throw std::runtime_error("Failed to build shader program " + std::string(name) + ": " +
                                     e.what());
        }
        s.uniforms[std::size_t(slot)] = active_uniforms(f, prog.program);
        ++s.programs_built;
        print("program ", name, ' ',
              std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              "us");
    }
    // These units must agree with the ones bind_units uses: 8 and 11 for the first and last edge
    // textures, 12 and 13 for the opaque pair, 2 and 3 for the cube pair. Changing one side alone
    // makes the shader sample the wrong texture.
    f.glUseProgram(s.programs[sort].program);
    const std::pair<const char*, GLint> samplers[] = {
        {"tex_edges_depth", 8},   {"tex_edges_color", 11},  {"tex_opaque_depth", 12},
        {"tex_opaque_color", 13}, {"tex_volume0_depth", 2}, {"tex_volume0_color", 3}};
    for (const auto& [name, unit] : samplers)
        if (GLint l = s.loc(sort, name); l >= 0)
            f.glUniform1i(l, unit);
    f.glUseProgram(s.programs[volume].program);
    f.glUniform1i(s.loc(volume, "tex3d_cube"), 1);
    f.glUseProgram(0);
    gl_checked(f);
}

// Creates a two-texture framebuffer whose textures sit on the given units.
void create_framebuffer(Funcs& f, gl::Framebuffer<Funcs>& fb, const char* name, int w, int h)
{
    try {
        fb.create(w, h);
    } catch (const std::runtime_error&) {
        const GLenum status = f.glCheckFramebufferStatus(GL_FRAMEBUFFER);
        throw std::runtime_error(std::string("Failed to create framebuffer ") + name + ": " +
                                 std::to_string(status));
    }
}

// Defines the storage of the four edge textures at the given size. The textures are bound on the
// active unit and the last one stays bound, so callers select unit 0 first and call bind_units
// afterwards. Texture parameters belong to the texture object, so a resize passes false for
// filters and only replaces the storage.
void allocate_edges(Funcs& f, Canvas::PRIV::EdgesFramebuffer& fb, int w, int h, bool filters)
{
    struct Tex {
        GLint internal;
        GLenum format, type;
    };
    // Unsigned integer textures need the GL_RED_INTEGER format even when no data is passed; plain
    // GL_RED would be a GL error.
    constexpr Tex kinds[4] = {{GL_DEPTH_COMPONENT, GL_DEPTH_COMPONENT, GL_FLOAT},
                              {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT},
                              {GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT},
                              {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE}};
    for (std::size_t i = 0; i < 4; ++i) {
        f.glBindTexture(GL_TEXTURE_2D, fb.tex[i]);
        if (filters)
            gl::allocate_texture(f, kinds[i].internal, w, h, kinds[i].format, kinds[i].type);
        else
            f.glTexImage2D(GL_TEXTURE_2D, 0, kinds[i].internal, w, h, 0, kinds[i].format,
                           kinds[i].type, nullptr);
        gl_checked(f);
    }
}

} // namespace

// Makes no GL call itself, so the object can be built before there is a context; initialize does
// the GL work.
Canvas::PRIV::PRIV(Canvas* c) : canvas(c)
{
    const int rgb[15][3] = {{255, 255, 255}, {0, 255, 0},     {0, 0, 255},    {40, 255, 255},
                            {255, 0, 0},     {255, 127, 0},   {0, 127, 255},  {0, 0, 255},
                            {0, 255, 0},     {0, 0, 0},       {0, 255, 255},  {127, 0, 255},
                            {127, 127, 255}, {255, 255, 127}, {255, 127, 127}};
    for (std::size_t i = 0; i < colours.size(); ++i)
        colours[i] = QColor(rgb[i][0], rgb[i][1], rgb[i][2]);
    max_extent = std::numeric_limits<double>::infinity();
}

// Needs the canvas's context to be current. The context is recorded before anything is created and
// the share is marked as soon as it is counted, so that destroy can undo a set-up that threw
// halfway. The initialised flag is set last, once every step has succeeded.
void Canvas::PRIV::initialize()
{
    init_shader_resources();
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (ctx == nullptr || !f.initializeOpenGLFunctions()) {
        const char* version = nullptr;
        if (ctx != nullptr)
            version = reinterpret_cast<const char*>(ctx->functions()->glGetString(GL_VERSION));
        throw std::runtime_error(std::string("OpenGL 3.3 Core not available. (") +
                                 (version ? version : "no context") + ")");
    }
    context = ctx;
    shared = CanvasShared::of(ctx->shareGroup());
    // The first canvas of a share group builds the programs; later ones only acquire the viewer.
    // The user count decides this, not the age of the record.
    if (shared->users == 0) {
        try {
            build_programs(f, *shared, glsl_dir);
            shared->viewer.acquire();
            gl_checked(f);
        } catch (...) {
            // The count hasn't been raised yet, so destroy won't give anything back for this
            // canvas and the partial record must be freed here.
            free_shared(f, *shared);
            throw;
        }
    } else {
        shared->viewer.acquire();
    }
    ++shared->users;
    holds_share = true;

    ratio = canvas->devicePixelRatioF();
    widget_w = canvas->width();
    widget_h = canvas->height();
    // There is no framebuffer to keep yet, so the sizes are worked out afresh.
    sizes = canvas_sizes(widget_w, widget_h, ratio, canvas->_scale_factor, std::nullopt);

    const int w = sizes.fb_w, h = sizes.fb_h;
    f.glActiveTexture(GL_TEXTURE0);
    create_framebuffer(f, fbo_opaque, "fbo_opaque", w, h);
    fbo_edges.initialize();
    f.glGenFramebuffers(1, &fbo_edges.fbo);
    f.glGenTextures(4, fbo_edges.tex.data());
    allocate_edges(f, fbo_edges, w, h, true);
    try {
        fbo_edges.attach(fbo_edges.tex, GL_TEXTURE_2D, GL_DEPTH_ATTACHMENT);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Failed to create framebuffer fbo_edges " +
                                 std::to_string(f.glCheckFramebufferStatus(GL_FRAMEBUFFER)));
    }
    create_framebuffer(f, fbo_cubes, "fbo_cubes", w, h);
    create_framebuffer(f, fbo_scale, "fbo_scale", w, h);
    // Comes after all textures exist, since it binds them by name.
    bind_units();
    f.glBindFramebuffer(GL_FRAMEBUFFER, 0);

    f.glClearColor(0, 0, 0, 1);
    f.glClearDepth(1.0);
    f.glEnable(GL_DEPTH_TEST);
    f.glEnable(GL_BLEND);
    // Alpha has its own factors so that coverage adds up: alpha 0.5 drawn over 0.5 gives 0.5 + 0.5
    // * 0.5 = 0.75, where the colour factors would give 0.5.
    f.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl_checked(f);

    f.glGenBuffers(1, &overlay_vbo);
    f.glBindBuffer(GL_ARRAY_BUFFER, overlay_vbo);
    // Room for six points of three floats, 12 bytes each. The ray takes points 0 and 1.
    f.glBufferData(GL_ARRAY_BUFFER, 6 * 12, nullptr, GL_DYNAMIC_DRAW);
    f.glGenVertexArrays(1, &overlay_vao);
    f.glBindVertexArray(overlay_vao);
    f.glEnableVertexAttribArray(0);
    f.glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    f.glBindVertexArray(0);
    gl_checked(f);
    write_overlay(0, ray.data(), 2);

    path_slot = alloc_vertex_array();
    update_matrices();
    // A cube or path the canvas already holds has not reached this context yet, so it is marked as
    // changed.
    if (canvas->_cube)
        paint_bits |= change::cube;
    if (!canvas->_path.empty())
        paint_bits |= change::path;
    initialised = true;
}

// Gives each texture its fixed unit, then returns to unit 0 with nothing bound. Later texture work
// is done on unit 0 and so leaves these bindings alone. The scale framebuffer gets no unit here.
void Canvas::PRIV::bind_units()
{
    auto bind = [&](GLenum unit, GLuint tex) {
        f.glActiveTexture(unit);
        f.glBindTexture(GL_TEXTURE_2D, tex);
    };
    bind(GL_TEXTURE12, fbo_opaque.tex[0]);
    bind(GL_TEXTURE13, fbo_opaque.tex[1]);
    bind(GL_TEXTURE8, fbo_edges.tex[0]);
    bind(GL_TEXTURE9, fbo_edges.tex[1]);
    bind(GL_TEXTURE10, fbo_edges.tex[2]);
    bind(GL_TEXTURE11, fbo_edges.tex[3]);
    bind(GL_TEXTURE2, fbo_cubes.tex[0]);
    bind(GL_TEXTURE3, fbo_cubes.tex[1]);
    f.glActiveTexture(GL_TEXTURE0);
    f.glBindTexture(GL_TEXTURE_2D, 0);
    gl_checked(f);
}

// Can be called repeatedly and after a failed initialize: without a context it returns at once,
// and names still 0 are skipped or ignored by GL. Its own GL objects go first and the share last,
// because releasing the cube texture still needs the shared viewer.
void Canvas::PRIV::destroy()
{
    if (context == nullptr)
        return;
    // Names of a context that is gone are forgotten without GL calls.
    const bool live = QOpenGLContext::currentContext() == context;
    if (live) {
        f.glBindBuffer(GL_ARRAY_BUFFER, 0);
        f.glBindVertexArray(0);
        destroy_pool();
        if (overlay_vbo != 0)
            f.glDeleteBuffers(1, &overlay_vbo);
        if (overlay_vao != 0)
            f.glDeleteVertexArrays(1, &overlay_vao);
        f.glActiveTexture(GL_TEXTURE0);
        f.glBindTexture(GL_TEXTURE_2D, 0);
        if (shared && cube_slot != 0)
            shared->viewer.release_cube_texture(cube_slot);
        f.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        fbo_scale.destroy();
        fbo_cubes.destroy();
        fbo_edges.destroy();
        fbo_opaque.destroy();
        gl::check_error(f.glGetError(), "canvas destroy");
    } else {
        // Entry 0 must survive, as it is the head of the free list.
        pool.assign(1, PoolEntry{});
        fbo_scale.fbo = fbo_cubes.fbo = fbo_edges.fbo = fbo_opaque.fbo = 0;
        fbo_scale.tex = fbo_cubes.tex = fbo_opaque.tex = {};
        fbo_edges.tex = {};
    }
    overlay_vbo = overlay_vao = 0;
    cube_slot = 0;
    path_slot = 0;
    edge_cache.clear();
    // Only a canvas that was counted gives its share back. The last one frees the programs and the
    // viewer through free_shared; any other releases just its own hold on the viewer. GL calls are
    // made only while the context is current.
    if (holds_share) {
        holds_share = false;
        if (--shared->users == 0) {
            if (live)
                free_shared(f, *shared);
        } else if (live) {
            shared->viewer.release();
        }
    }
    shared.reset();
    context = nullptr;
    initialised = false;
}

// The render size is updated on every call, even when the framebuffers are kept and the function
// returns early. After a reallocation the units are bound again, because the work on unit 0
// changes its binding.
void Canvas::PRIV::resize_framebuffers()
{
    const auto old = sizes;
    sizes = canvas_sizes(widget_w, widget_h, ratio, canvas->_scale_factor,
                         std::pair{old.fb_w, old.fb_h});
    if (sizes.fb_w == old.fb_w && sizes.fb_h == old.fb_h)
        return;
    const int w = sizes.fb_w, h = sizes.fb_h;
    f.glActiveTexture(GL_TEXTURE0);
    fbo_opaque.resize(w, h);
    allocate_edges(f, fbo_edges, w, h, false);
    fbo_cubes.resize(w, h);
    fbo_scale.resize(w, h);
    bind_units();
}

// The eye sits at twice the radius along the eye direction and looks at the origin. For a
// direction of length 1, the near and far planes at 1.5 and 2.5 radii keep a slab half a radius
// deep on either side of the origin. The radius spans half the width, and the height follows the
// aspect: at 800 by 600 and radius 100 the vertical range is -75 to 75.
void Canvas::PRIV::update_matrices()
{
    const auto r = float(canvas->_radius);
    const auto& e = canvas->_eye;
    const auto& u = canvas->_up;
    view.setToIdentity();
    view.lookAt(QVector3D(float(2 * r * e[0]), float(2 * r * e[1]), float(2 * r * e[2])),
                QVector3D(0, 0, 0), QVector3D(float(u[0]), float(u[1]), float(u[2])));
    const float aspect = sizes.render_w > 0 ? float(sizes.render_h) / float(sizes.render_w) : 1;
    proj.setToIdentity();
    proj.ortho(-r, r, -r * aspect, r * aspect, 1.5f * r, 2.5f * r);
    view_inv = view.inverted();
    proj_inv = proj.inverted();
}

// Builds the matrix that takes a position relative to the current point to texture coordinates of
// the cube, where 0 to 1 spans the whole texture. It depends on the cube, its offset, the geometry
// and the current point, so a change in any of them calls for a new matrix.
void Canvas::PRIV::update_cube_matrix()
{
    if (!canvas->_cube)
        return;
    const cube_view c = canvas->_cube.view();
    const unsigned bytes = std::max(1u, voxel_bytes(c.type()));
    // The first size is the row stride in voxels, not the visible width, so padding at the end of
    // rows counts: 256 bytes of 2-byte voxels give 128.
    const std::array<double, 3> n{double(c.ystride() / bytes), double(c.height()),
                                  double(c.depth())};
    const auto& x = canvas->_geometry.xform;
    const auto& cur = canvas->_current;
    const std::array<double, 3> centre{node_attr::ipos_to_double(cur.x),
                                       node_attr::ipos_to_double(cur.y),
                                       node_attr::ipos_to_double(cur.z)};
    QMatrix4x4 m; // identity; row 3 stays (0, 0, 0, 1)
    for (int i = 0; i < 3; ++i) {
        // The translation is summed in double and narrowed only at the end, so that large
        // positions cancel before precision is lost. With an identity direction, origin 0, offset
        // 100, size 128 and current point 164, it is (164 - 100) / 128 = 0.5.
        double b = -double(canvas->_cube_offset[std::size_t(i)]);
        for (int j = 0; j < 3; ++j) {
            // The inverse direction is read with i as the inner index, the transpose of the row
            // and column order used for m.
            const double d = x.direction_inv[std::size_t(3 * j + i)];
            m(i, j) = float(d / n[std::size_t(i)]);
            b += d * (centre[std::size_t(j)] - x.origin[std::size_t(j)]);
        }
        m(i, 3) = float(b / n[std::size_t(i)]);
    }
    cube_tex = m;
}

// Forgets cached edges and puts their slots on the free list, with no GL call, so the vertex
// arrays can be reused. A cached slot of 0 means the edge has no vertex array. Ids that are not
// cached, or repeated, are skipped. Dropping slots 3 and then 5 from an empty list leaves 5, 3, 0.
void Canvas::PRIV::drop_edges(const std::vector<edge_model::edge_id>& edges)
{
    for (auto id : edges) {
        auto it = edge_cache.find(id);
        if (it == edge_cache.end())
            continue;
        if (it->second != 0) {
            pool[it->second].next_free = pool[0].next_free;
            pool[0].next_free = it->second;
        }
        edge_cache.erase(it);
    }
}

// Returns a slot of the pool, taking the last one freed before creating another. Either way its
// vertex array and buffer are left bound, ready for an upload. The result is an index because the
// pool may move when it grows, and it is never 0, which marks both the list head and "no slot".
std::uint32_t Canvas::PRIV::alloc_vertex_array()
{
    std::uint32_t s = pool[0].next_free;
    if (s != 0) {
        pool[0].next_free = pool[s].next_free;
        pool[s].next_free = 0;
        f.glBindVertexArray(pool[s].vao);
        f.glBindBuffer(GL_ARRAY_BUFFER, pool[s].vbo);
        return s;
    }
    PoolEntry e;
    f.glGenVertexArrays(1, &e.vao);
    f.glBindVertexArray(e.vao);
    f.glGenBuffers(1, &e.vbo);
    f.glBindBuffer(GL_ARRAY_BUFFER, e.vbo);
    f.glEnableVertexAttribArray(0);
    f.glVertexAttribIPointer(0, 3, GL_INT, sizeof(node_attr), nullptr);
    f.glEnableVertexAttribArray(1);
    f.glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, sizeof(node_attr),
                             reinterpret_cast<void*>(offsetof(node_attr, misc)));
    gl_checked(f);
    pool.push_back(e);
    return std::uint32_t(pool.size() - 1);
}

// Deletes the GL objects of every slot, in use or free, and starts again with only the list head,
// which owns none. The edge cache must be emptied too, since its values index the pool.
void Canvas::PRIV::destroy_pool()
{
    std::vector<GLuint> arrays, buffers;
    for (std::size_t i = 1; i < pool.size(); ++i) {
        arrays.push_back(pool[i].vao);
        buffers.push_back(pool[i].vbo);
    }
    f.glBindVertexArray(0);
    f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    f.glDeleteVertexArrays(GLsizei(arrays.size()), arrays.data());
    f.glDeleteBuffers(GLsizei(buffers.size()), buffers.data());
    pool.assign(1, PoolEntry{});
    edge_cache.clear();
}

// Overwrites count points of the overlay buffer from point first on, leaving the others as they
// are; first = 2 starts at byte 24. The local array holds four points, so count may be at most 4,
// and first + count must stay within the six points allocated in initialize.
void Canvas::PRIV::write_overlay(int first, const QVector3D* points, int count)
{
    std::array<float, 12> buf{};
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k)
            buf[std::size_t(3 * i + k)] = points[i][k];
    f.glBindBuffer(GL_ARRAY_BUFFER, overlay_vbo);
    f.glBufferSubData(GL_ARRAY_BUFFER, GLintptr(12 * first), GLsizeiptr(12 * count), buf.data());
    gl_checked(f);
}

} // namespace vorn::proofread
