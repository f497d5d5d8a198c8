// The Session's renderer: three layers (reconstruction, meshes, image) drawn into offscreen
// targets and merged per pixel into the canvas, picking, and screenshots for scripts.
#include "show/session.hh"
#include "show/shaders.hh"
#include "show/window.hh"
#include "vorn/assert.hh"
#include "vorn/gl-error.hh"
#include "vorn/print.hh"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

namespace vorn::show {

namespace {

// pick returns this when nothing lies under the pointer or the pick cannot be made, so callers
// must compare with it before using the result as a node id.
constexpr std::uint64_t no_node = ~std::uint64_t{0};

// Tests the framebuffer bound to GL_FRAMEBUFFER at the time of the call, so the textures must be
// attached and their storage specified before it. The status number is appended to the text.
void check_fbo(const char* what)
{
    GLenum st = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (st != GL_FRAMEBUFFER_COMPLETE)
        throw std::runtime_error(std::string(what) + std::to_string(st));
}

// Acts on the texture bound to GL_TEXTURE_2D. The minifying filter has to be set because GL's
// default expects mipmaps: with only level 0 specified the texture would be incomplete. Integer
// textures, as in PickTarget, also allow nothing but nearest filtering.
void tex_params()
{
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

// Gives the bound texture storage without contents. Calling it again on the same name replaces the
// storage, which is how resize keeps the framebuffer's attachments. The packed format matches the
// GL_DEPTH_STENCIL_ATTACHMENT point used by both kinds of target.
void spec_depth(int w, int h)
{
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, w, h, 0, GL_DEPTH_STENCIL,
                 GL_UNSIGNED_INT_24_8, nullptr);
}

void spec_color(int w, int h)
{
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

// Setting the name to 0 makes a second call do nothing, so destroying a target twice, or one that
// was never made, is harmless. delete_program and delete_vao keep the same rule.
void delete_texture(GLuint& t)
{
    if (t)
        glDeleteTextures(1, &t);
    t = 0;
}

void delete_program(GLuint& p)
{
    if (p)
        glDeleteProgram(p);
    p = 0;
}

// The buffers are passed by pointer so that their names are zeroed along with the vertex array's.
// The context that made the objects must be current.
void delete_vao(GLuint& vao, std::initializer_list<GLuint*> buffers)
{
    for (GLuint* b : buffers) {
        if (*b)
            glDeleteBuffers(1, b);
        *b = 0;
    }
    if (vao)
        glDeleteVertexArrays(1, &vao);
    vao = 0;
    gl::check_error(glGetError(), "destroy vao");
}

// Drawing and picking use the same shader sources and differ only in the defines. A pick program
// has edge_id and no colors, a drawing program the reverse. The location that is not looked up
// keeps its default, and set_graph_uniforms leaves the colours out when theirs is -1.
GraphProgram graph_program(const char* v, const char* g, const char* f, const char* defines,
                           bool pick)
{
    GraphProgram p;
    p.prog = build_program(v, g, f, defines);
    p.pos_offset = uniform_location(p.prog, "pos_offset");
    if (pick)
        p.edge_id = uniform_location(p.prog, "edge_id");
    else
        p.colors = uniform_location(p.prog, "colors[0]");
    p.mProj = uniform_location(p.prog, "mProj");
    p.thickness = uniform_location(p.prog, "thickness");
    p.mView = uniform_location(p.prog, "mView");
    if (glGetError() != GL_NO_ERROR)
        throw std::runtime_error("err getloc");
    return p;
}

// GL keeps an error flag until it is read, so the failure may come from an earlier unchecked call:
// the text names the checkpoint, not necessarily the call at fault.
void throw_on_gl_error(const char* what)
{
    if (glGetError() != GL_NO_ERROR)
        throw std::runtime_error(what);
}

} // namespace

// Overwrites the stored names without freeing them, so a target in use must be destroyed first.
// The new framebuffer stays bound on return, and callers must bind the one they need before
// drawing. The names are stored before the first check, so destroy can free a target whose
// creation threw.
void RenderTarget::create(int width, int height)
{
    glGenFramebuffers(1, &fbo);
    glGenTextures(1, &depth);
    glGenTextures(1, &color);
    glBindTexture(GL_TEXTURE_2D, depth);
    tex_params();
    spec_depth(width, height);
    gl::check_error(glGetError(), "err tex2d depth");
    glBindTexture(GL_TEXTURE_2D, color);
    tex_params();
    spec_color(width, height);
    gl::check_error(glGetError(), "err tex2d col");
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    GLenum buf = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &buf);
    check_fbo("err check fbo ");
}

// The texture names stay the same, so the framebuffer needs no new attachments. The old pixels are
// lost: whoever remembers that a target is already cleared must forget it, as resize_targets does
// with _opaque_clear and _volume_clear.
void RenderTarget::resize(int width, int height)
{
    glBindTexture(GL_TEXTURE_2D, depth);
    spec_depth(width, height);
    glBindTexture(GL_TEXTURE_2D, color);
    spec_color(width, height);
    gl::check_error(glGetError(), "err tex2d");
}

void RenderTarget::destroy()
{
    delete_texture(depth);
    delete_texture(color);
    if (fbo)
        glDeleteFramebuffers(1, &fbo);
    fbo = 0;
    gl::check_error(glGetError(), "destroy fbo");
}

// Makes a square target of n by n pixels with two integer outputs: attachment 0 tells what kind of
// thing was drawn, attachment 1 where along the data it lies. size is kept so that resize_targets
// can see when the target has become too small.
void PickTarget::create(int n)
{
    size = n;
    glGenFramebuffers(1, &fbo);
    glGenTextures(1, &depth);
    glGenTextures(1, &ids);
    glGenTextures(1, &pos);
    glBindTexture(GL_TEXTURE_2D, depth);
    tex_params();
    spec_depth(n, n);
    gl::check_error(glGetError(), "err tex2d depth");
    glBindTexture(GL_TEXTURE_2D, ids);
    tex_params();
    // An integer internal format needs an integer transfer format (GL_RED_INTEGER) even though no
    // data is passed; plain GL_RED would be a GL error.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, n, n, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    gl::check_error(glGetError(), "err tex2d name");
    glBindTexture(GL_TEXTURE_2D, pos);
    tex_params();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32I, n, n, 0, GL_RED_INTEGER, GL_INT, nullptr);
    gl::check_error(glGetError(), "err tex2d name");
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ids, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, pos, 0);
    // A new framebuffer object writes to attachment 0 only, so without this list the positions
    // would never be stored.
    GLenum bufs[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(2, bufs);
    check_fbo("err check fbo ");
}

void PickTarget::destroy()
{
    delete_texture(depth);
    delete_texture(ids);
    delete_texture(pos);
    if (fbo)
        glDeleteFramebuffers(1, &fbo);
    fbo = 0;
    size = 0;
    gl::check_error(glGetError(), "destroy fbo");
}

// Builds the GL objects in the canvas's context, which must be current. width and height are in
// device pixels while _w and _h are in logical ones: 1600 by 1200 at scale 2 gives _w 800 and _h
// 600.
void Session::init_gl(int scale, int width, int height)
{
    _scale = std::max(scale, 1);
    _target_scale = _scale;
    _pw = padded_size(width);
    _ph = padded_size(height);
    _w = width / _scale;
    _h = height / _scale;
    _opaque.create(_pw, _ph);
    // The volume layer has one pixel per logical pixel, the other two layers one per device pixel.
    // composite gets the factor between them as volume_scale.
    _volume.create(_pw / _scale, _ph / _scale);
    // Fresh storage has undefined contents, so the first pass must clear both targets even when
    // there is nothing to draw into them.
    _opaque_clear = _volume_clear = false;
    // The index buffer generated below is empty. A count left from an earlier context would make
    // upload_pending believe that it is already filled.
    _graph_indices = 0;
    _edges.create(_pw, _ph);
    // Five logical pixels on each side of the pointer and the pointer's own pixel: 11 at scale 1,
    // 21 at scale 2. pick computes its N by the same formula.
    _pick.create(10 * _scale + 1);

    glClearDepth(1.0);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    // Alpha has its own source factor so that blending keeps an opaque background opaque. Alpha
    // 0.5 over a cleared 1 gives 0.5 + 1 * 0.5 = 1; with GL_SRC_ALPHA it would drop to 0.25 + 0.5
    // = 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

    // The corners of clip space in triangle strip order. draw_volume and composite draw these four
    // vertices to cover their whole viewport.
    static const float quad[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glGenVertexArrays(1, &_quad_vao);
    glBindVertexArray(_quad_vao);
    glGenBuffers(1, &_quad_vbo);
    glBindBuffer(GL_ARRAY_BUFFER, _quad_vbo);
    gl::check_error(glGetError(), "err vao");
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
    gl::check_error(glGetError(), "err vao attribs");
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
    throw_on_gl_error("err buffer");

    glGenVertexArrays(1, &_graph_vao);
    glBindVertexArray(_graph_vao);
    glGenBuffers(1, &_graph_vbo);
    glGenBuffers(1, &_graph_ibo);
    glBindBuffer(GL_ARRAY_BUFFER, _graph_vbo);
    // The element buffer binding is part of the vertex array's state, so _graph_vao must be bound
    // at this point.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _graph_ibo);
    gl::check_error(glGetError(), "err vao");
    glEnableVertexAttribArray(0);
    glVertexAttribIPointer(0, 3, GL_INT, 16, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribIPointer(1, 1, GL_UNSIGNED_INT, 16, reinterpret_cast<void*>(12));
    gl::check_error(glGetError(), "err vao attribs");
    glBindVertexArray(0);

    _prog_edge = graph_program("edge.vert", "edge.geom", "edge.frag", "#define DIFF_MODE", false);
    _prog_vert = graph_program("vert.vert", "vert.geom", "vert.frag", "#define DIFF_MODE", false);
    _prog_edge_pick = graph_program("edge.vert", "edge.geom", "edge.frag",
                                    "#define DIFF_MODE\n#define PICK_MODE", true);
    _prog_vert_pick = graph_program("vert.vert", "vert.geom", "vert.frag",
                                    "#define DIFF_MODE\n#define PICK_MODE", true);

    print("compiling prog volume");
    auto& v = _prog_volume;
    v.prog = build_program("volume.vert", "volume.frag");
    v.tex3d_cube = uniform_location(v.prog, "tex3d_cube");
    v.xfunc_cube = uniform_location(v.prog, "xfunc_cube");
    v.mrTexViewProj = uniform_location(v.prog, "mrTexViewProj");
    v.zparsCube = uniform_location(v.prog, "zparsCube");
    v.color_volume = uniform_location(v.prog, "color_volume");
    throw_on_gl_error("err getloc");
    glUseProgram(v.prog);
    // Texture unit 1 is reserved for the 3D image: upload_pending and draw_volume bind _tex3d
    // there. glUniform1i acts on the program in use, hence the glUseProgram before it.
    glUniform1i(v.tex3d_cube, 1);
    throw_on_gl_error("err set");

    print("compiling prog mesh");
    auto& m = _prog_mesh;
    m.prog = build_program("mesh.vert", "mesh.frag");
    m.pos_offset = uniform_location(m.prog, "pos_offset");
    m.mView = uniform_location(m.prog, "mView");
    m.mProj = uniform_location(m.prog, "mProj");
    m.color = uniform_location(m.prog, "color");
    throw_on_gl_error("err getloc");

    glGenTextures(1, &_tex3d);
    glBindTexture(GL_TEXTURE_3D, _tex3d);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    gl::check_error(glGetError(), "err tex3d");
    _tex3d_filled = false;

    print("compiling prog sort");
    auto& s = _prog_sort;
    s.prog = build_program("sort.vert", "sort.frag");
    // The order is a contract with composite, whose tex array lists the textures in the same
    // sequence. Sampler i reads texture unit 2 + i, so units 2 to 7 are taken.
    const char* names[6] = {"tex_edges_depth",  "tex_edges_color",   "tex_opaque_depth",
                            "tex_opaque_color", "tex_volume0_depth", "tex_volume0_color"};
    for (int i = 0; i < 6; i++)
        s.tex[i] = uniform_location(s.prog, names[i]);
    s.volume_scale = uniform_location(s.prog, "volume_scale");
    s.offset = uniform_location(s.prog, "offset");
    throw_on_gl_error("err getloc");
    glUseProgram(s.prog);
    for (int i = 0; i < 6; i++)
        glUniform1i(s.tex[i], 2 + i);
    throw_on_gl_error("err set2");
    glUseProgram(0);

    // Everything drawn earlier must be uploaded into this context again.
    _data_changed = _data_ready;
    _image_changed = _closeup_cube || _global_cube;
    for (auto& mb : _meshes)
        if (mb.vao == 0)
            mb.dirty = _meshes_changed = true;
    update_camera();
}

// Frees the meshes and asks for a redraw. Without meshes it returns early and no frame is queued.
void Session::clear_meshes(_MainWindow* win)
{
    if (_meshes.empty())
        return;
    // The GL objects belong to the canvas's context; without one they were never made.
    gtk_gl_area_make_current(win->canvas);
    if (!gtk_gl_area_get_error(win->canvas))
        for (auto& mb : _meshes)
            delete_vao(mb.vao, {&mb.vbo, &mb.ibo});
    _meshes.clear();
    _meshes_changed = true;
    print("update");
    gtk_gl_area_queue_render(win->canvas);
}

// Needs the context that made the objects to be current. The helpers skip names that are 0, so
// targets that were never made, such as the screenshot ones before the first request, can be
// listed without a test.
void Session::deinit_gl()
{
    delete_texture(_tex3d);
    _tex3d_filled = false;
    _pick.destroy();
    for (RenderTarget* t :
         {&_edges, &_opaque, &_shot_comp, &_shot_resolve, &_shot_edges, &_shot_opaque, &_volume})
        t->destroy();
    _shot_made = false;
    delete_program(_prog_sort.prog);
    delete_program(_prog_volume.prog);
    for (auto& mb : _meshes)
        delete_vao(mb.vao, {&mb.vbo, &mb.ibo});
    delete_program(_prog_mesh.prog);
    delete_program(_prog_vert_pick.prog);
    delete_program(_prog_edge_pick.prog);
    delete_program(_prog_vert.prog);
    delete_program(_prog_edge.prog);
    delete_vao(_graph_vao, {&_graph_ibo, &_graph_vbo});
    delete_vao(_quad_vao, {&_quad_vbo});
}

// width and height are in device pixels. The padding lets small changes of size go by without new
// storage; _w and _h, and with them the drawn part of each target, still change every time.
void Session::resize_targets(int width, int height)
{
    _w = width / _scale;
    _h = height / _scale;
    // A new scale forces new storage even if the padded sizes still fit, because the volume
    // target's size is the padded size divided by the scale.
    if (_target_scale != _scale || !padding_fits(_pw, width) || !padding_fits(_ph, height)) {
        _pw = padded_size(width);
        _ph = padded_size(height);
        _opaque.resize(_pw, _ph);
        _volume.resize(_pw / _scale, _ph / _scale);
        _opaque_clear = _volume_clear = false;
        _edges.resize(_pw, _ph);
        _target_scale = _scale;
    }
    // The pick target only grows. After a change to a smaller scale pick uses the N by N corner of
    // it that starts at 0, 0.
    if (_pick.size < 10 * _scale + 1) {
        _pick.destroy();
        _pick.create(10 * _scale + 1);
    }
    glViewport(0, 0, width, height);
    _view_dirty = true;
    update_camera();
}

// Fills the texture bound to GL_TEXTURE_3D on the active unit, so the caller binds _tex3d first.
// False for an empty cube or another voxel type; the texture then keeps what it had.
bool Session::upload_cube(const vorn::cube& c)
{
    if (!c)
        return false;
    auto v = c.view();
    GLint internal;
    GLenum type;
    // GL_R8 and GL_R16 are normalised formats, so the shader samples their voxels as values from 0
    // to 1, while f32 voxels arrive as stored.
    switch (v.type()) {
    case cube_type::u8:
        internal = GL_R8;
        type = GL_UNSIGNED_BYTE;
        break;
    case cube_type::u16:
        internal = GL_R16;
        type = GL_UNSIGNED_SHORT;
        break;
    case cube_type::f32:
        internal = GL_R32F;
        type = GL_FLOAT;
        break;
    default:
        return false;
    }
    // The texture is as wide as a padded row, so no unpacking parameters are needed; the
    // texture matrix uses the same width.
    auto width = static_cast<GLsizei>(v.ystride() / voxel_bytes(v.type()));
    // The default alignment of 4 would make GL skip bytes after rows whose length is not a
    // multiple of 4: a u8 row of 30 bytes would be read as 32 and the image would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage3D(GL_TEXTURE_3D, 0, internal, width, static_cast<GLsizei>(v.height()),
                 static_cast<GLsizei>(v.depth()), 0, GL_RED, type, v.data());
    gl::check_error(glGetError(), "err teximage3d");
    return true;
}

// Moves to the GPU what has changed since the last frame, one flag for each kind of data. It runs
// at the start of paint, where the context is current. A flag is cleared after the GL checks of
// its block, so an upload that throws there is tried again in the next frame.
void Session::upload_pending()
{
    if (_data_changed) {
        glBindVertexArray(_graph_vao);
        glBindBuffer(GL_ARRAY_BUFFER, _graph_vbo);
        glBufferData(GL_ARRAY_BUFFER,
                     static_cast<GLsizeiptr>(_data.points.size() * sizeof(GraphVertex)),
                     _data.points.data(), GL_STATIC_DRAW);
        // The index buffer is the identity 0, 1, ..., n - 1: a longer one serves as well, so it
        // is only made again when the graph outgrows it.
        if (_data.points.size() > _graph_indices) {
            // After a graph of 1000 points, one of 600 reuses the buffer and one of 1001 makes it
            // anew.
            std::vector<std::uint32_t> idx(_data.points.size());
            std::iota(idx.begin(), idx.end(), 0u);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _graph_ibo);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(idx.size() * 4),
                         idx.data(), GL_STATIC_DRAW);
            _graph_indices = idx.size();
        }
        glBindVertexArray(0);
        throw_on_gl_error("err buffer");
        _data_changed = false;
    }
    if (_image_changed) {
        // Unit 1 is the one the volume program samples. The active unit goes back to 0 afterwards,
        // as the other code here expects.
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_3D, _tex3d);
        if (_closeup_cube && _closeup_ch == _chan && upload_cube(_closeup_cube))
            _tex3d_filled = true;
        if (_global_cube && _global_ch == _chan && upload_cube(_global_cube))
            _tex3d_filled = true;
        glActiveTexture(GL_TEXTURE0);
        _image_changed = false;
    }
    if (_meshes_changed) {
        for (auto& mb : _meshes) {
            if (!mb.dirty)
                continue;
            glGenVertexArrays(1, &mb.vao);
            glBindVertexArray(mb.vao);
            glGenBuffers(1, &mb.vbo);
            glGenBuffers(1, &mb.ibo);
            glBindBuffer(GL_ARRAY_BUFFER, mb.vbo);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mb.ibo);
            gl::check_error(glGetError(), "err vao");
            glEnableVertexAttribArray(0);
            glVertexAttribIPointer(0, 3, GL_INT, 16, nullptr);
            glEnableVertexAttribArray(1);
            // The last four bytes pack fields of 10, 10, 10 and 2 bits. GL_TRUE turns them into
            // floats from -1 to 1, and the packed type requires four components even if the shader
            // uses fewer.
            glVertexAttribPointer(1, 4, GL_INT_2_10_10_10_REV, GL_TRUE, 16,
                                  reinterpret_cast<void*>(12));
            gl::check_error(glGetError(), "err vao attribs");
            glBufferData(GL_ARRAY_BUFFER,
                         static_cast<GLsizeiptr>(mb.vertices.size() * sizeof(MeshVertex)),
                         mb.vertices.data(), GL_STATIC_DRAW);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mb.indices.size() * 4),
                         mb.indices.data(), GL_STATIC_DRAW);
            // draw_opaque needs the count after the index vector has been emptied, so it is taken
            // first.
            mb.count = static_cast<std::uint32_t>(mb.indices.size());
            mb.vertices.clear();
            mb.indices.clear();
            mb.dirty = false;
        }
        glBindVertexArray(0);
        _meshes_changed = false;
    }
}

// Leaves p.prog in use. The callers rely on this: they draw right after it, and pick sets edge_id
// on the same program.
void Session::set_graph_uniforms(const GraphProgram& p, const mat4f& proj)
{
    glUseProgram(p.prog);
    glUniformMatrix4fv(p.mProj, 1, GL_FALSE, proj.data());
    glUniformMatrix4fv(p.mView, 1, GL_FALSE, _mView.data());
    glUniform1f(p.thickness, _thickness);
    glUniform3i(p.pos_offset, _pos_offset[0], _pos_offset[1], _pos_offset[2]);
    // The count is in vec3 units and capped at 8 colours; further entries of _colors are not sent.
    // Pick programs have no such uniform and skip this.
    if (p.colors != -1 && !_colors.empty())
        glUniform3fv(p.colors, static_cast<GLsizei>(std::min<std::size_t>(_colors.size(), 8)),
                     _colors.front().data());
    throw_on_gl_error("err set uniform");
}

// Draws one line strip for each entry of vcount. The matching entry of vfirst is a byte offset
// into the index buffer, passed as a pointer as GL wants it: with 4-byte indices that count up
// from 0, offset 400 starts the strip at vertex 100. The caller must have bound _graph_vao and set
// up the program.
void Session::draw_strips()
{
    if (_data.vcount.empty())
        return;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, _graph_ibo);
    static_assert(sizeof(std::intptr_t) == sizeof(void*));
    glMultiDrawElements(GL_LINE_STRIP, _data.vcount.data(), GL_UNSIGNED_INT,
                        reinterpret_cast<const void* const*>(_data.vfirst.data()),
                        static_cast<GLsizei>(_data.vcount.size()));
}

void Session::draw_edges(int vw, int vh)
{
    glViewport(0, 0, vw, vh);
    // The clear comes before the early return because the merge reads this target in every frame;
    // a hidden graph must leave it empty and not with the last picture. glClear ignores the
    // viewport, so the padding is cleared too.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    if (!_data_ready || _hide_graph)
        return;
    glBindVertexArray(_graph_vao);
    set_graph_uniforms(_prog_vert, _mProj);
    // The first nverts vertices of the buffer are drawn as points. The strips then take their
    // vertices from the same buffer through the indices.
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(_data.nverts));
    throw_on_gl_error("err draw");
    set_graph_uniforms(_prog_edge, _mProj);
    draw_strips();
    throw_on_gl_error("err draw");
    glBindVertexArray(0);
}

// Draws the image layer at logical resolution into the bound framebuffer and keeps _volume_clear
// in step: true means that the target holds nothing but a clear, which also lets paint take its
// shorter way.
void Session::draw_volume()
{
    glViewport(0, 0, _w, _h);
    // _chan counts from 1 and 0 means no image, so channel 1 is described by _cube_infos[0].
    const bool image = _tex3d && _tex3d_filled && _chan != 0 && _chan <= _cube_infos.size();
    // Without an image the target stays as the last clear left it.
    if (!image && _volume_clear)
        return;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    _volume_clear = !image;
    if (!image)
        return;
    glDisable(GL_DEPTH_TEST);
    auto& v = _prog_volume;
    glUseProgram(v.prog);
    glUniform3f(v.color_volume, 1, 1, 1);
    glBindVertexArray(_quad_vao);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_3D, _tex3d);
    glActiveTexture(GL_TEXTURE0);
    const cube_info& info = _cube_infos[_chan - 1];
    double lo = info.range[0], hi = info.range[1], d = hi - lo;
    // Both ends are fractions of the channel's range. For a range of 100 to 300 and _xfunc of 0.25
    // and 0.5, d is 200, x0 is 150 and x1 is -0.5 * 200 + 300 = 200. Counting x1 from the upper
    // end makes a fraction of 1 give exactly hi.
    double x0 = _xfunc[0] * d + lo, x1 = (_xfunc[1] - 1) * d + hi;
    print("paint volume: ", x0, ":", x1);
    glUniform2f(v.xfunc_cube, static_cast<float>(x0), static_cast<float>(x1));
    glUniformMatrix4fv(v.mrTexViewProj, 1, GL_FALSE, _mrTexViewProj.data());
    // The value grows as _cam_dist shrinks and never falls below 1/480. With _extent[1] 0.01, a
    // distance of 2 gives 0.09 / 16 = 0.0056, while a distance of 9 gives 0.00125 and the lower
    // limit applies.
    double step = std::max(9 * _extent[1] / (8 * _cam_dist), 1.0 / 480);
    glUniform3f(v.zparsCube, -1, 1, static_cast<float>(step));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
    // The depth test is switched on once in init_gl and the other passes count on it, so it must
    // be restored here.
    glEnable(GL_DEPTH_TEST);
}

// clear is both input and output: true on entry says that the bound target is already empty, and
// on return it tells whether it is now. Without meshes an empty target is left alone. After a mesh
// is removed the flag is still false, so the old picture is wiped once.
void Session::draw_opaque(int vw, int vh, bool& clear)
{
    glViewport(0, 0, vw, vh);
    if (_meshes.empty() && clear)
        return;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    clear = _meshes.empty();
    if (_meshes.empty())
        return;
    // Meshes replace the pixels below them instead of mixing with them, alpha included. Blending
    // is switched on again at the end for the graph's passes.
    glDisable(GL_BLEND);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    auto& m = _prog_mesh;
    glUseProgram(m.prog);
    glUniform3i(m.pos_offset, _pos_offset[0], _pos_offset[1], _pos_offset[2]);
    glUniformMatrix4fv(m.mProj, 1, GL_FALSE, _mProj.data());
    glUniformMatrix4fv(m.mView, 1, GL_FALSE, _mView.data());
    for (auto& mb : _meshes) {
        // A mesh that has not been uploaded has no vertex array yet.
        if (!mb.vao)
            continue;
        glUniform4fv(m.color, 1, mb.color.data());
        glBindVertexArray(mb.vao);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mb.ibo);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mb.count), GL_UNSIGNED_INT, nullptr);
    }
    glBindVertexArray(0);
    glEnable(GL_BLEND);
}

// Merges the three layers into the bound framebuffer within the caller's viewport. scale is the
// number of output pixels per volume pixel in each direction: _scale for the canvas, the
// supersampling factor for a screenshot. The volume layer is taken from _volume in both cases. The
// target's own textures must not be among the inputs, since GL leaves reading and writing the same
// texture undefined.
void Session::composite(int scale, GLuint edges_depth, GLuint edges_color, GLuint opaque_depth,
                        GLuint opaque_color)
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    auto& s = _prog_sort;
    glUseProgram(s.prog);
    glUniform1i(s.volume_scale, scale);
    glUniform2i(s.offset, _offset[0], _offset[1]);
    glBindVertexArray(_quad_vao);
    // Same order as the sampler names in init_gl; a change in one place needs the same change in
    // the other.
    GLuint tex[6] = {edges_depth,  edges_color,   opaque_depth,
                     opaque_color, _volume.depth, _volume.color};
    for (int i = 0; i < 6; i++) {
        glActiveTexture(GL_TEXTURE2 + i);
        glBindTexture(GL_TEXTURE_2D, tex[i]);
    }
    glActiveTexture(GL_TEXTURE0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glBindVertexArray(0);
}

// Draws one frame: pending uploads first, then the three layers into their own targets, then the
// canvas, and last a waiting screenshot. A frame whose screenshot fails is not counted in _frames,
// because serve_screenshot rethrows.
void Session::paint(GtkGLArea* area)
{
    print("on paint");
    upload_pending();
    const bool shot = _shot_req.pending;
    // A requested size replaces the canvas's for this frame, before a layer is drawn, so that all
    // layers agree on _w and _h. With a size of 0 the shot uses the current one.
    if (shot && _shot_size[0] > 0 && _shot_size[1] > 0)
        resize_targets(_shot_size[0], _shot_size[1]);
    // Every target and the canvas itself are cleared to opaque black by their passes.
    glClearColor(0, 0, 0, 1);

    glBindFramebuffer(GL_FRAMEBUFFER, _edges.fbo);
    // _scale * _w can be less than the width given to resize_targets: 801 device pixels at scale 2
    // give _w 400 and 800 drawn pixels.
    draw_edges(_scale * _w, _scale * _h);
    glBindFramebuffer(GL_FRAMEBUFFER, _volume.fbo);
    draw_volume();
    glBindFramebuffer(GL_FRAMEBUFFER, _opaque.fbo);
    draw_opaque(_scale * _w, _scale * _h, _opaque_clear);

    // The canvas's own size is all that shows of the composite.
    gtk_gl_area_attach_buffers(area);
    glViewport(0, 0, _scale * _w, _scale * _h);
    if (_opaque_clear && _volume_clear && _offset == std::array<int, 2>{0, 0}) {
        // Nothing but the reconstruction: the composite would give its pixels as they are
        // (opaque where drawn, the clear black elsewhere), so they are copied.
        GLint canvas_fbo = 0;
        // GTK draws into a framebuffer of its own, whose name need not be 0, so it is asked for
        // and the read binding is set back to it after the copy.
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &canvas_fbo);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, _edges.fbo);
        glBlitFramebuffer(0, 0, _scale * _w, _scale * _h, 0, 0, _scale * _w, _scale * _h,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(canvas_fbo));
    } else {
        composite(_scale, _edges.depth, _edges.color, _opaque.depth, _opaque.color);
    }

    // This has to follow the layers above, because the shot reuses the volume layer just drawn and
    // renders only the graph and the meshes again at its own resolution.
    if (shot)
        serve_screenshot(area);
    _frames++;
}

// Renders the frame at _shot_scale times the logical size, reads it back and fulfils the promise
// with the pixels or with the exception. A failure is also rethrown to paint's caller. On both
// ways out the canvas's framebuffer is attached again and its size restored.
void Session::serve_screenshot(GtkGLArea* area)
{
    // The request is taken first: whatever happens below, its promise is answered.
    std::promise<Surface> promise = std::move(_shot_req.promise);
    const bool raw = _shot_req.raw;
    // Clears pending, so the next frame does not serve the request again. The promise and raw must
    // be taken out before this.
    _shot_req = {};
    auto restore = [&] {
        // Back to the canvas's own size, so that the window and picking do not keep the shot's.
        if (_shot_size[0] > 0 && _shot_size[1] > 0) {
            GtkWidget* w = GTK_WIDGET(area);
            int s = gtk_widget_get_scale_factor(w);
            resize_targets(gtk_widget_get_allocated_width(w) * s,
                           gtk_widget_get_allocated_height(w) * s);
        }
    };
    try {
        const int ss = std::max(_shot_scale, 1);
        const int sw = _w * ss, sh = _h * ss;
        const int pw = padded_size(sw), ph = padded_size(sh);
        if (!_shot_made) {
            try {
                _shot_edges.create(pw, ph);
                _shot_opaque.create(pw, ph);
                _shot_comp.create(pw, ph);
                _shot_resolve.create(pw / ss, ph / ss);
            } catch (...) {
                // Made again by the next request; none of them is left half made.
                for (RenderTarget* t : {&_shot_edges, &_shot_opaque, &_shot_comp, &_shot_resolve})
                    t->destroy();
                throw;
            }
            _shot_pw = pw;
            _shot_ph = ph;
            // Set only after all four targets exist; deinit_gl resets it when it destroys them.
            _shot_made = true;
        } else if (!padding_fits(_shot_pw, sw) || !padding_fits(_shot_ph, sh)) {
            _shot_edges.resize(pw, ph);
            _shot_opaque.resize(pw, ph);
            _shot_comp.resize(pw, ph);
            _shot_resolve.resize(pw / ss, ph / ss);
            _shot_pw = pw;
            _shot_ph = ph;
        }
        glBindFramebuffer(GL_FRAMEBUFFER, _shot_edges.fbo);
        draw_edges(sw, sh);
        glBindFramebuffer(GL_FRAMEBUFFER, _shot_opaque.fbo);
        bool shot_clear = false; // its size may have changed: cleared every time
        draw_opaque(sw, sh, shot_clear);
        glBindFramebuffer(GL_FRAMEBUFFER, _shot_comp.fbo);
        glViewport(0, 0, ss * _shot_pw, ss * _shot_ph);
        composite(ss, _shot_edges.depth, _shot_edges.color, _shot_opaque.depth, _shot_opaque.color);

        int width = sw, height = sh;
        // A raw request gets the supersampled picture of sw by sh pixels. Otherwise it is scaled
        // down to _w by _h: at a factor of 2 each sample falls on the corner shared by four
        // pixels, so the linear filter gives their mean.
        if (raw) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, _shot_comp.fbo);
        } else {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, _shot_comp.fbo);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _shot_resolve.fbo);
            glBlitFramebuffer(0, 0, sw, sh, 0, 0, _w, _h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, _shot_resolve.fbo);
            width = _w;
            height = _h;
        }
        // cairo decides the row length for its 4-byte pixels. The read below passes stride / 4 as
        // its width, which fills whole rows only if the stride is a multiple of 4.
        int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB30, width);
        vorn_assert(stride % 4 == 0);
        Surface out;
        out.data = std::make_unique<std::uint8_t[]>(std::size_t(stride) * height);
        std::memset(out.data.get(), 0, std::size_t(stride) * height);
        out.width = width;
        out.height = height;
        out.stride = stride;
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // This pair of format and type puts blue in the lowest ten bits, then green, then red,
        // with alpha in the top two: the layout of CAIRO_FORMAT_RGB30, which ignores those two
        // bits. Rows come in GL's order, the framebuffer's lowest first.
        glReadPixels(0, 0, stride / 4, height, GL_BGRA, GL_UNSIGNED_INT_2_10_10_10_REV,
                     out.data.get());
        if (GLenum e = glGetError(); e != GL_NO_ERROR) {
            print("cur err: ", e);
            throw std::runtime_error("failed to read pixels");
        }
        gtk_gl_area_attach_buffers(area);
        // Done before the promise is fulfilled, so whoever waits for it finds the session back at
        // the canvas's size, and an exception from here can still be delivered through the
        // promise.
        restore();
        promise.set_value(std::move(out));
    } catch (...) {
        gtk_gl_area_attach_buffers(area);
        // A second failure while restoring is dropped, so that the promise receives the first one,
        // which says why the shot failed.
        try {
            restore();
        } catch (...) {
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

// Finds the node at a point given in logical pixels from the top left. It draws the graph around
// the point into the small integer target, takes the drawn pixel nearest to the centre and
// translates its two values into an entry of _data.ids. It runs outside paint, hence the context
// is made current first.
std::uint64_t Session::pick(GtkGLArea* area, int x, int y)
{
    gtk_gl_area_make_current(area);
    if (gtk_gl_area_get_error(area) || !_pick.fbo)
        return no_node;
    const int s = _scale;
    const int X = x * s, Y = y * s, R = 5 * s;
    // The whole square around the pointer must lie on the canvas, so within five logical pixels of
    // the border nothing can be picked.
    if (X - R < 0 || Y - R < 0 || Y + R >= s * _h || X + R >= s * _w)
        return no_node;
    const int N = 10 * s + 1;
    glBindFramebuffer(GL_FRAMEBUFFER, _pick.fbo);
    glViewport(0, 0, N, N);
    GLuint zero_u[4] = {0, 0, 0, 0};
    GLint zero_i[4] = {0, 0, 0, 0};
    // glClear works with the float clear colour, whose effect on integer buffers is undefined, so
    // each attachment is cleared with a call of its own type. An id of 0 afterwards means that
    // nothing was drawn there.
    glClearBufferuiv(GL_COLOR, 0, zero_u);
    glClearBufferiv(GL_COLOR, 1, zero_i);
    glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    if (_data_ready && !_hide_graph) {
        const double r = _cam_dist, sw = s * double(_w), sh = s * double(_h);
        // The pointer's place in view coordinates, where half the canvas's width is r: with sw
        // 800, r 10 and X 600, cx is 5. Y runs downwards and the view's y upwards, hence the
        // opposite sign; _h / _w keeps one unit equally long in both directions.
        const double cx = (2 * X / sw - 1) * r;
        const double cy = (1 - 2 * Y / sh) * r * _h / _w;
        const double d = R * r / sw;
        mat4 p{};
        // The matrix is column-major and orthographic: together with p[12] it gives (x - cx) / d,
        // so the square around the pointer fills the target.
        p[0] = 1 / d;
        p[5] = 1 / d;
        // With p[14] this maps view z from -r/2 to -1 and from -3r/2 to 1, a slab of thickness r
        // centred at distance r before the camera. Whatever lies outside it cannot be picked.
        p[10] = -2 / r;
        p[12] = -cx / d;
        p[13] = -cy / d;
        p[14] = -2;
        p[15] = 1;
        mat4f proj = to_float(p);
        glDisable(GL_BLEND);
        glBindVertexArray(_graph_vao);
        set_graph_uniforms(_prog_vert_pick, proj);
        // 2 marks a node and 1 an edge in the ids attachment; the decoding at the end depends on
        // these numbers.
        glUniform1ui(_prog_vert_pick.edge_id, 2);
        glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(_data.nverts));
        set_graph_uniforms(_prog_edge_pick, proj);
        glUniform1ui(_prog_edge_pick.edge_id, 1);
        draw_strips();
        glBindVertexArray(0);
        glEnable(GL_BLEND);
        glFlush();
    }
    std::vector<std::uint32_t> ids(std::size_t(N) * N);
    std::vector<std::int32_t> pos(std::size_t(N) * N);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, N, N, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glReadPixels(0, 0, N, N, GL_RED_INTEGER, GL_INT, pos.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl::check_error(glGetError(), "pick");
    // Searches the circle of radius R around the middle pixel, (R, R). Starting at R * R + 1 lets
    // a pixel exactly on the circle count, and the strict comparison keeps the first of equally
    // near ones. At scale 1, R is 5, N is 11 and the middle is k = 60.
    int best = -1, best_d = R * R + 1;
    for (int j = 0; j < N; j++)
        for (int i = 0; i < N; i++) {
            int k = j * N + i;
            int dd = (i - R) * (i - R) + (j - R) * (j - R);
            if (ids[k] != 0 && dd <= R * R && dd < best_d) {
                best = k;
                best_d = dd;
            }
        }
    if (best < 0)
        return no_node;
    print("select ", ids[best], " ", pos[best]);
    std::int64_t index = -1;
    // On an edge the position counts in sixteenths of the way from one point to the next, and
    // adding 8 rounds to the nearer end: 39 gives 47 / 16 = 2, 41 gives 49 / 16 = 3. For a node it
    // is the index itself.
    if (ids[best] == 1)
        index = (pos[best] + 8) / 16;
    else if (ids[best] == 2)
        index = pos[best];
    // Rejects an id that is neither 1 nor 2, for which index is still -1, and a position outside
    // the list of ids.
    if (index < 0 || static_cast<std::size_t>(index) >= _data.ids.size())
        return no_node;
    return _data.ids[static_cast<std::size_t>(index)];
}

} // namespace vorn::show
