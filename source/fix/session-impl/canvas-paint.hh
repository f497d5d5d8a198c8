// The editor canvas's frame as members of SessionImpl: the edges, marks, volume and compose
// passes into the offscreen framebuffers at 1/(k + 1) of the widget's pixels, the upscale, and
// the frame-rate counter. Included by session-impl.hh.
#pragma once

#include "fix/session-impl/session-impl.hh"

namespace vorn::fix {

namespace canvas_detail {
// Converts a position axis by axis to the integer units of ipos. Elsewhere in this code an ipos
// difference is divided by 1024 to return to the view's units, so a difference of 512 stands for
// 0.5.
inline std::array<std::int32_t, 3> to_fixed(const vec3d& um)
{
    return {node_attr::double_to_ipos(um[0]), node_attr::double_to_ipos(um[1]),
            node_attr::double_to_ipos(um[2])};
}
} // namespace canvas_detail

// Gives the size factor handed to the edge, line and mark shaders. When the device pixel ratio
// exceeds the downscale l, the result grows by r / l. With scale 100 and width 1000 it is 0.1 at r
// = 1, l = 1, and 0.2 at r = 2, l = 1.
template <class Adapter, class Funcs>
float SessionImpl<Adapter, Funcs>::shown_umpp(double scale, int width) const
{
    const double r = _pixel_ratio, l = _scale_factor + 1;
    return float(r > l ? scale * r / l / width : scale / width);
}

// Draws one frame. Queued GL state and pending uploads are dealt with first, then the passes fill
// the offscreen framebuffers, and compose_pass() merges them into the widget.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_paint()
{
    if (!_gl_ready)
        return;
    auto& f = _gl;
    print("begin render");
    gl::check_error(f.glGetError(), "begin render");
    f.glEnable(GL_BLEND);
    f.glEnable(GL_DEPTH_TEST);
    f.glClearDepth(1.0);
    f.glClearColor(0, 0, 0, 1);
    f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    _gl_state_man.apply();
    // When this returns false the frame ends here, showing just the black clear from above.
    if (!upload_pending_cubes()) {
        print("end render");
        return;
    }
    gl::check_error(f.glGetError(), "now render");
    const int l = _scale_factor + 1;
    // State 2 is the one in which the scene is drawn; canvas_wheel() tests for the same value.
    // Other states get a plain dark green canvas.
    if (_canvas_state == 2) {
        print("begin edge");
        edges_pass();
        print("end edge");
        marks_pass();
        // Nothing is drawn into the surface framebuffer here, but compose_pass() samples both of
        // its textures, so it has to be cleared on each frame.
        begin_pass(_fb_surface.fbo);
        volume_pass();
        compose_pass();
    } else {
        f.glBindFramebuffer(GL_FRAMEBUFFER, this->canvas()->defaultFramebufferObject());
        f.glViewport(0, 0, l * _sizes.render_w, l * _sizes.render_h);
        f.glClearColor(0, 0.1f, 0, 1);
        f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // The clear colour is context state and begin_pass() does not set it, so black is put back
        // after the green clear.
        f.glClearColor(0, 0, 0, 1);
    }
    print("end render");
}

// Rebuilds the render cache when the session has asked for it (model read-locked).
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::ensure_cache()
{
    // Orbiting and zooming raise the flag. Picking calls this as well as painting, because a click
    // can arrive after a view change but before the next frame.
    if (!_cache.recache)
        return;
    const auto& points = _va_pool.slot(_point_slot);
    recache(_gl, _va_pool, _cache, _model,
            RecacheView{_tgt, view_centre(), _view_mode, points.vao, points.vbo});
}

// Binds an offscreen framebuffer at the render size and clears it.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::begin_pass(GLuint fbo)
{
    _gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    _gl.glViewport(0, 0, _sizes.render_w, _sizes.render_h);
    // glClear ignores the viewport and clears the whole framebuffer. The stencil is included
    // because volume_pass() relies on it starting at 0.
    _gl.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// Draws the path strip and then the cached edges into the opaque framebuffer. The clear comes
// before the _data_only return, so hiding the edges also removes those of the previous frame.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::edges_pass()
{
    auto& f = _gl;
    begin_pass(_fb_opaque.fbo);
    if (_data_only)
        return;
    const ViewRecord& v = shown_view();
    const float umpp = shown_umpp(shown_scale(), _sizes.render_w);
    const std::array<std::int32_t, 3> centre = view_centre();
    // Fragments now overwrite rather than mix. canvas_paint() enables blending again at the start
    // of the next frame.
    f.glDisable(GL_BLEND);
    if (_path_vertices != 0) {
        f.glUseProgram(_prog_edge.prog.program);
        f.glUniform3i(_prog_edge.pos_offset, centre[0], centre[1], centre[2]);
        f.glUniformMatrix4fv(_prog_edge.view, 1, GL_FALSE, v.view.data());
        f.glUniformMatrix4fv(_prog_edge.proj, 1, GL_FALSE, v.proj.data());
        f.glUniform2f(_prog_edge.thickness, 1, umpp);
        f.glUniform3f(_prog_edge.colour, palette[11][0], palette[11][1], palette[11][2]);
        f.glBindVertexArray(_va_pool.slot(_path_slot).vao);
        f.glDrawArrays(GL_LINE_STRIP, 0, GLsizei(_path_vertices));
    }
    // The path above needs just its own vertex array. The lock is held from here to the end of the
    // function, so the model cannot change between rebuilding the cache and drawing from it.
    edge_model::reader lock(_model);
    ensure_cache();
    draw_cache(f, _cache, _prog_edge, _prog_vert2, v.view, v.proj, centre, umpp);
}

// Draws lines and markers on top of what edges_pass() left in the opaque framebuffer, which is why
// it binds without clearing and must run second. The inset's marks come first, then those of the
// main view.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::marks_pass()
{
    auto& f = _gl;
    const auto shapes = _viewer->shape_vao();
    auto colour = [&](GLint loc, int entry) {
        f.glUniform3f(loc, palette[std::size_t(entry)][0], palette[std::size_t(entry)][1],
                      palette[std::size_t(entry)][2]);
    };
    // Makes the line program and its vertex array current. It must run before colour() is used
    // with a _prog_line location, since glUniform acts on the program in use. The same holds for
    // mark_setup() and mark().
    auto line_setup = [&](const ViewRecord& v, float umpp, const std::array<std::int32_t, 3>& c) {
        f.glUseProgram(_prog_line.prog.program);
        f.glUniformMatrix4fv(_prog_line.view, 1, GL_FALSE, v.view.data());
        f.glUniformMatrix4fv(_prog_line.proj, 1, GL_FALSE, v.proj.data());
        f.glUniform1f(_prog_line.umpp, umpp);
        f.glUniform3i(_prog_line.p0int, c[0], c[1], c[2]);
        f.glBindVertexArray(_va_pool.slot(_line_slot).vao);
    };
    auto mark_setup = [&](const ViewRecord& v, float umpp, const std::array<std::int32_t, 3>& c) {
        f.glUseProgram(_prog_mark.prog.program);
        f.glUniformMatrix4fv(_prog_mark.view, 1, GL_FALSE, v.view.data());
        f.glUniformMatrix4fv(_prog_mark.proj, 1, GL_FALSE, v.proj.data());
        f.glUniform1f(_prog_mark.umpp, umpp);
        f.glUniform3i(_prog_mark.p0int, c[0], c[1], c[2]);
        f.glBindVertexArray(shapes);
    };
    auto mark = [&](const std::array<std::int32_t, 3>& at, int size, int entry,
                    const viewer_shape& shape, GLenum mode) {
        f.glUniform4i(_prog_mark.center, at[0], at[1], at[2], size);
        colour(_prog_mark.color, entry);
        f.glDrawArrays(mode, shape.first, shape.count);
    };
    f.glBindFramebuffer(GL_FRAMEBUFFER, _fb_opaque.fbo);
    f.glViewport(0, 0, _sizes.render_w, _sizes.render_h);
    const double r = _pixel_ratio, l = _scale_factor + 1;
    if (_view_mode == 2) {
        const int g = _sizes.inset;
        f.glViewport(0, 0, g, g);
        // The same rule as shown_umpp(), with the data radius as the scale and the inset's side as
        // the width.
        const float umpp = float(r > l ? _data_radius * r / l / g : _data_radius / g);
        const auto dc = canvas_detail::to_fixed(_data_centre);
        line_setup(_views[2], umpp, dc);
        if (_closeup_ch != 0) {
            colour(_prog_line.color, 9);
            // The line buffer has fixed places: vertices 0 and 1 hold the target line, 2 to 7
            // three single segments, 8 to 25 nine more, and 300 to 303 the selection rectangle.
            // Whoever writes the buffer must use the same offsets.
            f.glDrawArrays(GL_LINES, 2, 2);
            colour(_prog_line.color, 10);
            f.glDrawArrays(GL_LINES, 4, 2);
            colour(_prog_line.color, 12);
            f.glDrawArrays(GL_LINES, 6, 2);
            colour(_prog_line.color, 8);
            f.glDrawArrays(GL_LINES, 8, 18);
        }
        mark_setup(_views[2], umpp, dc);
        if (_closeup_ch != 0) {
            mark(_axis_ends[0], 6, 9, shape_x, GL_LINES);
            mark(_axis_ends[1], 6, 10, shape_y, GL_LINES);
            mark(_axis_ends[2], 6, 12, shape_z, GL_LINES);
        }
        if (_tgt.set != 0)
            mark({_tgt.x, _tgt.y, _tgt.z}, 7, 11, shape_circle, GL_LINE_LOOP);
        f.glViewport(0, 0, _sizes.render_w, _sizes.render_h);
    }
    const ViewRecord& v = shown_view();
    const float umpp = shown_umpp(shown_scale(), _sizes.render_w);
    const std::array<std::int32_t, 3> centre = view_centre();
    line_setup(v, umpp, centre);
    // Squared length of the target line. pick_at() resets both ends to equal values once a point
    // is found, which makes this 0 and hides the line. The threshold corresponds to a few ipos
    // steps: 3 steps give about 8.6e-6 and are skipped, 4 give about 1.5e-5 and are drawn.
    double d2 = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        double d = (double(_target_line[0].ipos[i]) - _target_line[1].ipos[i]) / 1024.0;
        d2 += d * d;
    }
    if (d2 > 1e-5) {
        colour(_prog_line.color, 11);
        f.glDrawArrays(GL_LINES, 0, 2);
    }
    if (_mouse.mode == 1) {
        colour(_prog_line.color, 11);
        f.glDrawArrays(GL_LINE_LOOP, 300, 4);
    }
    mark_setup(v, umpp, centre);
    if (_cur.set != 0)
        mark({_cur.x, _cur.y, _cur.z}, 15, 11, _cur.edge != 0 ? shape_open_plus : shape_plus,
             GL_LINES);
    // In this view the target's circle is placed at the view centre, whereas the inset above uses
    // the target's stored coordinates.
    if (_tgt.set != 0)
        mark(centre, 11, 11, shape_circle, GL_LINE_LOOP);
    for (const SelNode& n : _selection)
        mark(n.attr.ipos, 4, 9, shape_circle, GL_LINE_LOOP);
}

// Draws one view's volume as a full-viewport quad. The caller must have set up the volume program,
// the shape vertex array, the active texture unit and the viewport.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::draw_volume_view(int view, int slot,
                                                   const std::array<double, 2>& xfunc, double voxel,
                                                   bool data_view)
{
    auto& f = _gl;
    const ViewRecord& v = _views[std::size_t(view)];
    f.glUniformMatrix4fv(_prog_volume.view_inv, 1, GL_FALSE, v.view_inv.data());
    f.glUniformMatrix4fv(_prog_volume.proj_inv, 1, GL_FALSE, v.proj_inv.data());
    const GLuint tex = _viewer->texture(slot);
    // Without a texture the view is left as begin_pass() cleared it, and the frame carries on.
    if (tex == 0)
        return;
    f.glBindTexture(GL_TEXTURE_3D, tex);
    f.glUniform2f(_prog_volume.xfunc, float(xfunc[0]), float(xfunc[1]));
    f.glUniformMatrix4fv(_prog_volume.tex, 1, GL_FALSE, v.tex.data());
    // At least 1, so the divisions below hold when there are no slices.
    const double t = std::max<std::uint32_t>(_total_slices, 1);
    float z0, z1, dz;
    if (data_view) {
        z0 = -1, z1 = 1;
        // The step is the larger of 9/8 of a voxel relative to the view's scale and one slice.
        // Voxel 0.5 and radius 72 give 0.0078, which wins over 1/256 but loses to 1/100.
        dz = float(std::max(9 * voxel / (8 * _data_radius), 1 / t));
    } else {
        const double s = view == 0 ? _global_scale : _closeup_scale;
        dz = float(std::max(9 * voxel / (8 * s), 1 / t));
        // In slice mode the range shrinks to one depth: position 32 of 256 gives -0.125. pick_at()
        // computes the same value, so a click lands on the slice being shown. Otherwise the range
        // is symmetric: 64 shown of 256 gives -0.25 to 0.25.
        if (_slice_mode)
            z0 = z1 = float(-_slice_pos / t);
        else
            z0 = float(-double(_shown_slices) / t), z1 = float(double(_shown_slices) / t);
    }
    f.glUniform3f(_prog_volume.zpars, z0, z1, dz);
    f.glDrawArrays(GL_TRIANGLE_STRIP, shape_quad.first, shape_quad.count);
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::volume_pass()
{
    auto& f = _gl;
    begin_pass(_fb_volume.fbo);
    f.glUseProgram(_prog_volume.prog.program);
    f.glUniform3f(_prog_volume.color_volume, 1, 1, 1);
    f.glBindVertexArray(_viewer->shape_vao());
    f.glActiveTexture(GL_TEXTURE1);
    switch (_view_mode) {
    case 0:
        draw_volume_view(0, _global_tex, _global_xfunc, _global_voxel, false);
        break;
    case 1:
        draw_volume_view(1, _closeup_tex, _closeup_xfunc, _closeup_voxel, false);
        break;
    default:
        // The inset first; the stencil keeps the close-up image off its pixels.
        f.glEnable(GL_STENCIL_TEST);
        // The stencil starts at 0, so the inset passes and writes 1 wherever its fragments are
        // kept. The close-up, drawn second, then fails the test on those pixels; swapping the two
        // draws would cover the inset.
        f.glStencilFunc(GL_NOTEQUAL, 1, 255);
        f.glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        f.glViewport(0, 0, _sizes.inset, _sizes.inset);
        draw_volume_view(2, _global_tex, _global_xfunc, _global_voxel, true);
        f.glViewport(0, 0, _sizes.render_w, _sizes.render_h);
        draw_volume_view(1, _closeup_tex, _closeup_xfunc, _closeup_voxel, false);
        f.glDisable(GL_STENCIL_TEST);
        break;
    }
}

// Merges the opaque, surface and volume layers with one quad. At l = 1 it draws straight into the
// widget; otherwise it draws into the final framebuffer and stretches that, for example 800 x 600
// to 1600 x 1200 at l = 2.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::compose_pass()
{
    auto& f = _gl;
    const int l = _scale_factor + 1;
    const GLuint widget = this->canvas()->defaultFramebufferObject();
    if (l > 1) {
        f.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, _fb_final.fbo);
        f.glViewport(0, 0, _sizes.render_w, _sizes.render_h);
        f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    } else {
        f.glBindFramebuffer(GL_FRAMEBUFFER, widget);
        f.glViewport(0, 0, _sizes.render_w, _sizes.render_h);
    }
    f.glBindVertexArray(_viewer->shape_vao());
    f.glUseProgram(_prog_sort.prog.program);
    // The position in this array decides the texture unit: opaque on 3 and 4, surface on 5 and 6,
    // volume on 7 and 8. Reordering it would feed the shader the wrong layers.
    const GLuint textures[6] = {_fb_opaque.tex[0],  _fb_opaque.tex[1], _fb_surface.tex[0],
                                _fb_surface.tex[1], _fb_volume.tex[0], _fb_volume.tex[1]};
    for (int i = 0; i < 6; ++i) {
        f.glActiveTexture(GLenum(GL_TEXTURE3 + i));
        f.glBindTexture(GL_TEXTURE_2D, textures[i]);
    }
    f.glDrawArrays(GL_TRIANGLE_STRIP, shape_quad.first, shape_quad.count);
    f.glActiveTexture(GL_TEXTURE0);
    if (l > 1) {
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, _fb_final.fbo);
        f.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, widget);
        f.glViewport(0, 0, l * _sizes.render_w, l * _sizes.render_h);
        f.glBlitFramebuffer(0, 0, _sizes.render_w, _sizes.render_h, 0, 0, l * _sizes.render_w,
                            l * _sizes.render_h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    }
    if (_fps) {
        ++_fps_frames;
        const auto now = std::chrono::steady_clock::now();
        // A zero time point means the clock has not started, so the first counted frame starts it.
        if (_fps_time == std::chrono::steady_clock::time_point{})
            _fps_time = now;
        const auto elapsed = now - _fps_time;
        // Waiting for more than a second also keeps ms at 1000 or above, so the division cannot be
        // by zero. 61 frames in 1016 ms print about 60.04.
        if (elapsed > std::chrono::seconds(1)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            print("FPS ", double(_fps_frames) * 1000 / double(ms));
            _fps_time = now;
            _fps_frames = 0;
        }
        // Requests another frame straight away, so the counter measures continuous drawing instead
        // of waiting for input.
        this->canvas()->update();
    }
}

} // namespace vorn::fix
