// The editor canvas's GL lifecycle as members of SessionImpl: attaching the window, GL
// initialisation (framebuffers, vertex buffers, programs), tear-down, resizing and the cameras.
// Included by session-impl.hh; the members exist only for a GL function table.
#pragma once

#include "fix/gl/opengl-functions.hh"
#include "fix/session-impl/session-impl.hh"

#include <QGuiApplication>
#include <cstdlib>
#include <regex>

namespace vorn::fix {

// Builds the canvas's GL objects, keeps them matched to the widget's size and frees them again.
// Two variables gate the work: _gl_ready is true from the loading of the function table until
// tear-down, and _canvas_state goes from 0 to 1 once the programs have linked and to 2 when a
// scene can be drawn. canvas_attach has to run first, because the set-up calls through _viewer.
// Size changes go through _sizes before the cameras, which read it. Arriving cubes are only parked
// with a flag, and upload_pending_cubes later turns them into textures.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_attach()
{
    _viewer = std::make_shared<ViewerShared<Funcs>>();
    const char* debug = std::getenv("VORN_DEBUG");
    // The word boundaries let "gl,fps" or "FPS" match but not "fpsx". The pattern is static, so it
    // is compiled once for all sessions of this instantiation.
    static const std::regex fps_word("\\bfps\\b", std::regex::icase);
    _fps = debug != nullptr && std::regex_search(debug, fps_word);
}

// A failure while creating the GL objects goes to canvas_init_failed and returns before
// _canvas_state becomes 1. The outer handler catches what is thrown elsewhere, for instance by
// canvas_ready.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_initialize(int ratio, int width, int height)
{
    try {
        _pixel_ratio = ratio;
        _widget_w = width;
        _widget_h = height;
        print("init_opengl: ", ratio, ' ', width, ' ', height);
        try {
            create_programs();
            gl::check_error(_gl.glGetError(), "end initgl");
        } catch (const std::system_error& e) {
            // std::system_error derives from std::exception, so its handler must stand first or it
            // would never be reached.
            print("canvas ready: ", e.what());
            this->canvas_init_failed(e.what());
            return;
        } catch (const std::exception& e) {
            this->canvas_init_failed(e.what());
            return;
        }
        _canvas_state = 1;
        // The first time the canvas is ready the session connects (or asks for a repository);
        // a GL context made again later (another screen) starts nothing more.
        if (!_canvas_was_ready) {
            // Set before the call, so that a canvas_ready that throws is not started again by the
            // next initialisation.
            _canvas_was_ready = true;
            canvas_ready();
        }
    } catch (...) {
        report("unknown exception");
    }
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::create_programs()
{
    init_shader_resources();
    gl::initialize_functions(_gl);
    // Set before the first GL object is made: canvas_deinitialize returns at once while this is
    // false, so a later step that throws would otherwise leave its objects without tear-down.
    _gl_ready = true;
    _viewer->acquire();
    auto& f = _gl;

    bool re = false;
    // Nothing is allocated yet, hence the nullopt. The flag `re` is not consulted here because the
    // framebuffers are created in any case.
    _sizes = offscreen_sizes(_widget_w, _widget_h, _pixel_ratio, _scale_factor, std::nullopt, re);
    _allocated = true;
    const int w = _sizes.alloc_w, h = _sizes.alloc_h;
    _fb_opaque.create(w, h);
    _fb_surface.create(w, h);
    _fb_pick.initialize();
    // The pick target stays at 128 x 128 whatever the widget's size, which is why
    // resize_framebuffers leaves it out. Its two colour textures have integer formats, so the
    // names and ids written by the shaders read back exactly, without blending or normalisation.
    f.glGenFramebuffers(1, &_fb_pick.fbo);
    f.glGenTextures(3, _fb_pick.tex.data());
    f.glBindTexture(GL_TEXTURE_2D, _fb_pick.tex[0]);
    gl::allocate_texture(f, GL_DEPTH24_STENCIL8, 128, 128, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8);
    gl::check_error(f.glGetError(), "err tex2d depth");
    f.glBindTexture(GL_TEXTURE_2D, _fb_pick.tex[1]);
    gl::allocate_texture(f, GL_R32UI, 128, 128, GL_RED_INTEGER, GL_UNSIGNED_INT);
    gl::check_error(f.glGetError(), "err tex2d name");
    f.glBindTexture(GL_TEXTURE_2D, _fb_pick.tex[2]);
    gl::allocate_texture(f, GL_R32I, 128, 128, GL_RED_INTEGER, GL_INT);
    gl::check_error(f.glGetError(), "err tex2d name");
    _fb_pick.attach(_fb_pick.tex, GL_TEXTURE_2D);
    _fb_volume.create(w, h);
    _fb_final.create(w, h);

    f.glClearColor(0, 0, 0, 1);
    f.glClearDepth(1.0);
    f.glEnable(GL_DEPTH_TEST);
    f.glEnable(GL_BLEND);
    // Alpha has a source factor of one so that coverage accumulates: 0.5 drawn over 0.5 gives 0.5
    // + 0.5 * 0.5 = 0.75, where the colour's factors would give 0.5.
    f.glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

    _line_slot = _va_pool.alloc_dedicated(0);
    f.glBindBuffer(GL_ARRAY_BUFFER, _va_pool.slot(_line_slot).vbo);
    // Reserves 6048 / 16 = 378 vertices without filling them. write_line_vertices replaces parts
    // of this store and cannot enlarge it, so first + count must stay within 378.
    f.glBufferData(GL_ARRAY_BUFFER, 6048, nullptr, GL_STATIC_DRAW);
    _path_slot = _va_pool.alloc_dedicated(0);
    _point_slot = _va_pool.alloc_dedicated(0);

    const auto& table = gl::editor_programs;
    // look_up asks the linked program for its uniform locations, so it has to follow the link. The
    // index must agree with the order of gl::editor_programs.
    auto link = [&](auto& rec, std::size_t i) {
        gl::link_program(rec.prog, table[i], _glsl_dir);
        rec.look_up();
        if (f.glGetError() != 0)
            throw std::runtime_error("err getloc");
    };
    // look_up reads this flag to choose between "edge_id" and "colors[0]", so it must be set
    // before the pick programs are linked.
    _prog_edge_pick.pick = _prog_vert2_pick.pick = true;
    link(_prog_edge, 0);
    link(_prog_vert2, 1);
    link(_prog_edge_pick, 2);
    link(_prog_vert2_pick, 3);
    link(_prog_line, 4);
    link(_prog_mark, 5);
    link(_prog_volume, 6);
    // glUniform1i acts on the program in use, so each program is made current before its samplers
    // are set.
    f.glUseProgram(_prog_volume.prog.program);
    f.glUniform1i(_prog_volume.prog.uniform_location("tex3d_cube"), 1);
    link(_prog_sort, 7);
    f.glUseProgram(_prog_sort.prog.program);
    const char* samplers[] = {"tex_opaque_depth",  "tex_opaque_color",  "tex_surface_depth",
                              "tex_surface_color", "tex_volume0_depth", "tex_volume0_color"};
    // The array's order fixes the texture units: tex_opaque_depth reads unit 3 and so on up to
    // tex_volume0_color at unit 8.
    for (int i = 0; i < 6; ++i)
        f.glUniform1i(_prog_sort.prog.uniform_location(samplers[i]), 3 + i);
    gl::check_error(f.glGetError(), "set uniforms");
}

// Needs the GL context current. A second call finds _gl_ready false and does nothing.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_deinitialize()
{
    if (!_gl_ready)
        return;
    auto& f = _gl;
    gl::check_error(f.glGetError(), "begin deinit opengl");
    _fb_pick.destroy();
    gl::check_error(f.glGetError(), "destroy fbo");
    for (auto* fb : {&_fb_opaque, &_fb_surface, &_fb_volume, &_fb_final}) {
        fb->destroy();
        gl::check_error(f.glGetError(), "destroy fbo");
    }
    _prog_edge.prog.destroy();
    _prog_vert2.prog.destroy();
    _prog_edge_pick.prog.destroy();
    _prog_vert2_pick.prog.destroy();
    _prog_line.prog.destroy();
    _prog_mark.prog.destroy();
    _prog_volume.prog.destroy();
    _prog_sort.prog.destroy();
    f.glBindBuffer(GL_ARRAY_BUFFER, 0);
    f.glBindVertexArray(0);
    // The cache holds its element buffers as bare GL names that no destructor frees, so they are
    // deleted before the cache is reset.
    for (auto& [k, g] : _cache.edge_groups)
        if (g.ebo != 0)
            f.glDeleteBuffers(1, &g.ebo);
    for (auto& [k, g] : _cache.point_groups)
        if (g.ebo != 0)
            f.glDeleteBuffers(1, &g.ebo);
    // Also forgets edge_slots, whose slot numbers refer to the pool destroyed next, and sets
    // recache again, so that a new context uploads the edges afresh.
    _cache = RenderCache{};
    _va_pool.destroy_gl();
    f.glActiveTexture(GL_TEXTURE0);
    f.glBindTexture(GL_TEXTURE_2D, 0);
    // Cube textures go back before the viewer itself is released.
    _viewer->release_cube_texture(_global_tex);
    _viewer->release_cube_texture(_closeup_tex);
    _global_tex = _closeup_tex = 0;
    _viewer->release();
    f.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl::check_error(f.glGetError(), "end deinit opengl");
    _gl_ready = false;
    _canvas_state = 0;
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_resize(int width, int height)
{
    // A resize without GL is dropped whole; canvas_initialize brings the size when GL comes up.
    if (!_gl_ready)
        return;
    gl::check_error(_gl.glGetError(), "begin resize");
    _widget_w = width;
    _widget_h = height;
    resize_framebuffers();
    update_global_view();
    update_closeup_view();
    gl::check_error(_gl.glGetError(), "end resize");
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::resize_framebuffers()
{
    bool re = false;
    std::optional<std::pair<int, int>> current;
    if (_allocated)
        current = std::pair{_sizes.alloc_w, _sizes.alloc_h};
    // _sizes is stored even when the present allocation still serves, since the cameras take the
    // render size from it. Only a set `re` makes the framebuffers be reallocated.
    _sizes = offscreen_sizes(_widget_w, _widget_h, _pixel_ratio, _scale_factor, current, re);
    if (!re)
        return;
    _allocated = true;
    for (auto* fb : {&_fb_final, &_fb_opaque, &_fb_surface, &_fb_volume})
        fb->resize(_sizes.alloc_w, _sizes.alloc_h);
}

// Must be called again after a change of the scale, of _up or _rgt, or of _sizes.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::update_global_view()
{
    camera_of_view(_global_scale, _up, _rgt, _sizes.render_w, _sizes.render_h, _views[0]);
    trace_camera(_global_scale);
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::update_closeup_view()
{
    camera_of_view(_closeup_scale, _up, _rgt, _sizes.render_w, _sizes.render_h, _views[1]);
    trace_camera(_closeup_scale);
}

// GL-side state callbacks, applied at the start of each paint.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_gl_resource(int which)
{
    // Handled ahead of the connection test, because the new sizes need only GL and not a ready
    // session.
    if (which == 4 && _gl_ready && _canvas_state != 0) {
        resize_framebuffers();
        update_global_view();
        update_closeup_view();
    }
    if (_conn_stage != 2 || !_gl_ready)
        return;
    // The first resource of a ready session makes the canvas draw the scene.
    if (_canvas_state != 2) {
        _canvas_state = 2;
        _cache.recache = true;
        update_global_view();
        update_closeup_view();
    }
    // _closeup_ch counts from 1, with 0 for none: channel 1 is _cube_series[0].
    if (which == 1 && _closeup_ch != 0 && _closeup_ch <= _cube_series.size()) {
        // The twelve edges of the close-up volume's box: corners o + D c, c of 0 or the size.
        const cube_info& c = _cube_series[_closeup_ch - 1];
        // Bit j of `bits` chooses the far end along axis j: 0 gives the origin, and 5 adds the
        // full extents of axes 0 and 2.
        auto corner = [&](int bits) {
            node_attr a{};
            for (std::size_t i = 0; i < 3; ++i) {
                double w = c.xform.origin[i];
                for (std::size_t j = 0; j < 3; ++j)
                    if (bits & (1 << j))
                        w += c.xform.direction[3 * j + i] * c.sizes[j];
                a.ipos[i] = node_attr::double_to_ipos(w);
            }
            return a;
        };
        std::vector<node_attr> lines;
        // Joins each corner with bit j clear to the one with it set, so no edge comes twice:
        // corner 0 starts three edges, corner 7 none. That makes 12 edges, or 24 vertices.
        for (int b = 0; b < 8; ++b)
            for (int j = 0; j < 3; ++j)
                if (!(b & (1 << j))) {
                    lines.push_back(corner(b));
                    lines.push_back(corner(b | (1 << j)));
                }
        // Vertices 0 and 1 belong to the target line, so the box takes 2 to 25.
        write_line_vertices(2, lines);
    } else if (which == 2 || which == 3) {
        // The delivered cube replaces the texture at the upload at the start of the paint.
        const std::size_t i = which == 2 ? 1 : 0;
        // A further cube for the same view before the next paint replaces this one, and only the
        // last is uploaded.
        _pending_cubes[i] = i == 0 ? _global_cube : _closeup_cube;
        _pending_upload[i] = true;
    } else if (which == 5) {
        const std::vector<node_attr> nodes(_path.nodes.begin(), _path.nodes.end());
        _gl.glBindBuffer(GL_ARRAY_BUFFER, _va_pool.slot(_path_slot).vbo);
        // An empty path gives the buffer size zero, and _path_vertices then becomes 0 with it.
        _gl.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(node_attr) * nodes.size()),
                         nodes.empty() ? nullptr : nodes.data(), GL_STATIC_DRAW);
        _path_vertices = nodes.size();
    }
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::write_line_vertices(std::size_t first,
                                                      const std::vector<node_attr>& vertices)
{
    if (vertices.empty())
        return;
    _gl.glBindBuffer(GL_ARRAY_BUFFER, _va_pool.slot(_line_slot).vbo);
    _gl.glBufferSubData(GL_ARRAY_BUFFER, GLintptr(16 * first), GLsizeiptr(16 * vertices.size()),
                        vertices.data());
}

// Makes the session ready to draw the scene: cameras, line buffer, state 2; the cube textures
// follow in the next paint. The GL context must be current.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_set_scene(const CanvasScene& scene)
{
    // Both flags are raised even for an empty cube, so that the next upload releases the texture
    // of the previous scene.
    _pending_cubes = {scene.global_cube, scene.closeup_cube};
    _pending_upload = {true, true};
    _views[0].tex = scene.global_tex;
    _views[1].tex = scene.closeup_tex;
    _global_voxel = scene.global_voxel;
    _closeup_voxel = scene.closeup_voxel;
    _global_extent = scene.global_extent;
    _closeup_extent = scene.closeup_extent;
    _data_centre = scene.data_centre;
    _data_radius = scene.data_radius;
    _target_line = scene.target_line;
    _axis_ends = scene.axis_ends;
    write_line_vertices(0, {scene.target_line[0], scene.target_line[1]});
    write_line_vertices(2, scene.frame_lines);
    // The data view: the whole box seen from rgt, orthographic with the inset's aspect.
    const double r = _data_radius;
    // With _rgt of unit length the eye is r away from the origin, and the depth range of 0 to 2r
    // reaches as far behind it: for r = 100, depths 0 to 200 cover -100 to 100 along rgt.
    const vec3f eye{float(r * _rgt[0]), float(r * _rgt[1]), float(r * _rgt[2])};
    mat4_look_at(eye, {0, 0, 0}, {float(_up[0]), float(_up[1]), float(_up[2])}, _views[2].view,
                 &_views[2].view_inv);
    mat4_ortho(float(-r), float(r), float(-r), float(r), 0, float(2 * r), _views[2].proj,
               &_views[2].proj_inv);
    _views[2].tex = scene.data_tex;
    update_global_view();
    update_closeup_view();
    _canvas_state = 2;
    _cache.recache = true;
}

// Uploads the cubes that arrived since the last paint into new texture slots, under a wait
// cursor. A failed upload (a cube too large for the GL) is logged and its texture dropped, so
// later frames draw without it; false tells the paint to end this frame.
template <class Adapter, class Funcs>
bool SessionImpl<Adapter, Funcs>::upload_pending_cubes()
{
    bool ok = true;
    for (std::size_t i = 0; i < 2; ++i) {
        // Clears the flag before the work, so a cube that fails is not tried again in every paint.
        if (!std::exchange(_pending_upload[i], false))
            continue;
        int& slot = i == 0 ? _global_tex : _closeup_tex;
        // The old texture goes before the new one is made, so the two are not held together. An
        // empty cube stops after this and leaves the view without a texture.
        _viewer->release_cube_texture(slot);
        slot = 0;
        cube c = std::move(_pending_cubes[i]);
        if (!c)
            continue;
        print("update cube ", i);
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        GLenum err = 0;
        slot = _viewer->create_cube_texture(c, &err);
        QGuiApplication::restoreOverrideCursor();
        if (err != 0) {
            print("cube texture dropped: ", gl::make_gl_error(err).message());
            // The loop goes on, so a failure of the global cube does not hold back the close-up
            // one.
            ok = false;
        }
    }
    return ok;
}

} // namespace vorn::fix
