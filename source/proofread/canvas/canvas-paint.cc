// The proofreading canvas's frame: the pending uploads, then four passes (the reconstruction
// with pick ids, the marks, the close-up cube's maximum-intensity projection, the composite).
#include "proofread/canvas/canvas-priv.hh"
#include "vorn/print.hh"

#include <QGuiApplication>
#include <chrono>
#include <stdexcept>

namespace vorn::proofread {

namespace {

// The wait cursor for the time of an upload, restored however the upload ends.
struct WaitCursor {
    // Qt keeps override cursors on a stack, so this push needs exactly one matching pop, which the
    // destructor supplies even when upload_cube throws.
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    // A copy would pop the cursor stack a second time, so the guard cannot be copied.
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

void set_colour3(Funcs& f, GLint loc, const QColor& c)
{
    f.glUniform3f(loc, float(c.redF()), float(c.greenF()), float(c.blueF()));
}

// Packs a mark's absolute position and its size into one integer vector; the sizes passed here run
// from 4 for a selected node to 20 for the target.
void set_centre(Funcs& f, GLint loc, const std::array<std::int32_t, 3>& p, int size)
{
    f.glUniform4i(loc, p[0], p[1], p[2], size);
}

} // namespace

double Canvas::PRIV::umpp() const
{
    const int s = canvas->_scale_factor;
    const double r = canvas->_radius;
    const double w = std::max(sizes.render_w, 1);
    return ratio > s + 1 ? r * ratio / (s + 1) / w : r / w;
}

// Replaces the volume texture with one made from the canvas's cube. Slot 0 means no volume, and
// draw_cube relies on that, so cube_slot takes the new slot only after the upload has succeeded.
bool Canvas::PRIV::upload_cube()
{
    WaitCursor wait;
    // The old texture goes first and cube_slot is zeroed in the same step, so neither an empty
    // cube nor a failed upload leaves a released slot behind.
    if (cube_slot != 0)
        shared->viewer.release_cube_texture(std::exchange(cube_slot, 0));
    const cube& c = canvas->_cube;
    if (!c)
        return true;
    const cube_view v = c.view();
    print("update cube ", unsigned(v.type()), ':', v.width(), ':', v.height(), ':', v.depth());
    GLenum err = 0;
    const int slot = shared->viewer.create_cube_texture(c, &err);
    if (err != 0 || shared->viewer.texture(slot) == 0) {
        // A cube of another voxel type, or one the GL refused: drawn without volume.
        shared->viewer.release_cube_texture(slot);
        // A GL error is reported to the caller by exception; a missing texture without an error
        // simply leaves the canvas without a volume.
        if (err != 0)
            throw std::runtime_error("cube texture upload: GL Error " + std::to_string(err));
        return true;
    }
    cube_slot = slot;
    return true;
}

void Canvas::PRIV::paint()
{
    if (!initialised)
        return;
    f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // The pending bits are taken and cleared before the work starts, so an upload that throws is
    // not tried again on every following frame.
    const std::uint32_t bits = std::exchange(paint_bits, 0);
    if (bits & change::cube)
        upload_cube();
    if (bits & (change::scale_factor | change::screen)) {
        resize_framebuffers();
        update_matrices();
    }
    // paint_edges takes its vertex count from the same _path, so whoever changes the path must set
    // this bit, or the count and the buffer contents disagree.
    if (bits & change::path) {
        const auto& path = canvas->_path;
        f.glBindBuffer(GL_ARRAY_BUFFER, pool[path_slot].vbo);
        f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(path.size() * sizeof(node_attr)), path.data(),
                       GL_STATIC_DRAW);
        gl_checked(f);
    }
    const GLuint target = canvas->defaultFramebufferObject();
    if (canvas->_model) {
        // The first three passes each fill their own framebuffer and present combines them, so it
        // has to run last. The id, position and volume images stay in place afterwards, and the
        // mouse code reads them back between frames.
        paint_edges();
        paint_opaque();
        paint_cubes();
        present(target);
    } else {
        const int s = canvas->_scale_factor + 1;
        f.glViewport(0, 0, s * sizes.render_w, s * sizes.render_h);
        f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        gl_checked(f);
    }
}

// Serves the passes with ordinary colour targets. paint_edges clears its framebuffer itself,
// because glClear has no defined result on integer colour images.
void Canvas::PRIV::begin_pass(GLuint fbo)
{
    f.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    f.glViewport(0, 0, sizes.render_w, sizes.render_h);
    f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

void Canvas::PRIV::paint_edges()
{
    f.glBindFramebuffer(GL_FRAMEBUFFER, fbo_edges.fbo);
    f.glViewport(0, 0, sizes.render_w, sizes.render_h);
    // The id and position images are integer: cleared to 0 (no id) through their own calls.
    const GLuint zero[4] = {0, 0, 0, 0};
    const GLfloat black[4] = {0, 0, 0, 1};
    f.glClearBufferuiv(GL_COLOR, 0, zero);
    f.glClearBufferuiv(GL_COLOR, 1, zero);
    f.glClearBufferfv(GL_COLOR, 2, black);
    f.glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl_checked(f);
    // Leaving only after the clear means that picking finds no stale ids while the reconstruction
    // is hidden.
    if (canvas->_data_only)
        return;

    const CanvasShared& s = *shared;
    const auto& cur = canvas->_current;
    const float u = float(umpp());
    // Blending stays off for this whole pass so that each mark's colour replaces what lies beneath
    // instead of mixing with it; it is switched on again at the end for the passes that follow.
    f.glDisable(GL_BLEND);
    f.glUseProgram(s.programs[edge_pr].program);
    f.glUniform3i(s.loc(edge_pr, "p0int"), cur.x, cur.y, cur.z);
    f.glUniformMatrix4fv(s.loc(edge_pr, "mView"), 1, GL_FALSE, view.constData());
    f.glUniformMatrix4fv(s.loc(edge_pr, "mProj"), 1, GL_FALSE, proj.constData());
    const GLint l_umpp = s.loc(edge_pr, "umpp"), l_idx = s.loc(edge_pr, "idx"),
                l_colour = s.loc(edge_pr, "color_edge");
    // A line strip needs at least two points. The path is drawn with id 0, the same value as the
    // background, so it can be seen but not picked.
    if (canvas->_path.size() > 1) {
        f.glUniform1f(l_umpp, u);
        set_colour3(f, l_colour, colours[5]);
        f.glUniform1ui(l_idx, 0);
        f.glBindVertexArray(pool[path_slot].vao);
        f.glDrawArrays(GL_LINE_STRIP, 0, GLsizei(canvas->_path.size()));
    }
    gl_checked(f);

    const edge_model& m = *canvas->_model;
    // The lock is held to the end of the method, since the loops below keep iterators and pointers
    // into the model's maps.
    edge_model::reader lock(*canvas->_model);
    f.glUniform1f(l_umpp, 2 * u);
    set_colour3(f, l_colour, colours[6]);
    for (const auto id : m._filter_edges) {
        // A list entry that names an edge the model no longer holds is skipped.
        const auto e = m._edges.find(id);
        if (e == m._edges.end() || e->second.points.empty())
            continue;
        // Each edge's points are uploaded once, the first time it is drawn. Pool index 0 is the
        // head of the free list and never belongs to an edge, so a cached 0 marks a new entry. An
        // edge whose points change keeps its old buffer until its cache entry is removed.
        auto [c, added] = edge_cache.try_emplace(id, 0);
        if (c->second == 0) {
            // The allocation leaves the vertex array and its buffer bound, which is why
            // glBufferData can follow without another bind.
            c->second = alloc_vertex_array();
            const auto& pts = e->second.points;
            f.glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(pts.size() * sizeof(node_attr)), pts.data(),
                           GL_STATIC_DRAW);
        } else {
            f.glBindVertexArray(pool[c->second].vao);
        }
        // Ids are shifted by one because 0 is the background: edge 41 is written as 42, and pick
        // and select_rect subtract the one again. Value 1 is left for the vertices, so edge id 0
        // cannot be drawn as an edge.
        f.glUniform1ui(l_idx, id + 1);
        f.glDrawArrays(GL_LINE_STRIP, 0, GLsizei(e->second.points.size()));
    }
    gl_checked(f);

    f.glBindVertexArray(s.viewer.shape_vao());
    f.glUseProgram(s.programs[vert].program);
    f.glUniformMatrix4fv(s.loc(vert, "mView"), 1, GL_FALSE, view.constData());
    f.glUniformMatrix4fv(s.loc(vert, "mProj"), 1, GL_FALSE, proj.constData());
    f.glUniform1f(s.loc(vert, "umpp"), u);
    f.glUniform3i(s.loc(vert, "p0int"), cur.x, cur.y, cur.z);
    // All discs share id 1; which node it is goes into the position image through nid.
    f.glUniform1ui(s.loc(vert, "idx"), 1);
    const GLint v_colour = s.loc(vert, "color"), v_nid = s.loc(vert, "nid"),
                v_centre = s.loc(vert, "center");
    // Error marks come before the vertices. The node's position is either a point on its edge or,
    // when its edge is 0, a vertex of its own; a node that resolves to neither is skipped.
    for (const auto& pid : m._filter_props) {
        if (pid.key != "error")
            continue;
        const auto n = m._nodes.find(pid.node);
        if (n == m._nodes.end() || !n->second)
            continue;
        const node_attr* at = nullptr;
        if (n->second.edge != 0) {
            const auto e = m._edges.find(n->second.edge);
            // The bounds check covers a node whose point index lies past the end of the edge's
            // points.
            if (e != m._edges.end() && n->second.point() < e->second.points.size())
                at = &e->second.points[n->second.point()];
        } else if (const auto v = m._vertices.find(n->second.index); v != m._vertices.end()) {
            at = &v->second.attr;
        }
        if (at == nullptr)
            continue;
        const auto value = m._props.find(pid);
        const bool set = value != m._props.end() && !value->second.empty();
        // An error property with a non-empty value gets a darker shade, at 1/1.6 of the
        // brightness, than one that is empty.
        set_colour3(f, v_colour, set ? colours[4].darker(160) : colours[4]);
        f.glUniform1ui(v_nid, pid.node);
        set_centre(f, v_centre, at->ipos, 6);
        f.glDrawArrays(GL_TRIANGLE_FAN, shape_circle.first, shape_circle.count);
    }
    for (const auto id : m._filter_vertices) {
        const auto v = m._vertices.find(id);
        if (v == m._vertices.end())
            continue;
        // Only vertices with at most one edge are coloured by state: none gives colour 5, "end"
        // keeps colour 6 and any other value gives colour 4. Vertices joining two or more edges
        // keep colour 6 whatever their state.
        QColor colour = colours[6];
        if (v->second.edges.size() <= 1) {
            const auto state = m._props.find(prop_id{id, "state"});
            if (state == m._props.end())
                colour = colours[5];
            else if (state->second != "end")
                colour = colours[4];
        }
        const int size = m._props.contains(prop_id{id, "root"}) ? 12 : 8;
        set_colour3(f, v_colour, colour);
        f.glUniform1ui(v_nid, id);
        set_centre(f, v_centre, v->second.attr.ipos, size);
        f.glDrawArrays(GL_TRIANGLE_FAN, shape_circle.first, shape_circle.count);
    }
    f.glEnable(GL_BLEND);
    gl_checked(f);
}

void Canvas::PRIV::paint_opaque()
{
    const CanvasShared& s = *shared;
    begin_pass(fbo_opaque.fbo);
    const double r = canvas->_radius, u = umpp();
    const double w = sizes.render_w, h = sizes.render_h;
    f.glUseProgram(s.programs[line2].program);
    f.glUniformMatrix4fv(s.loc(line2, "mView"), 1, GL_FALSE, view.constData());
    f.glUniformMatrix4fv(s.loc(line2, "mProj"), 1, GL_FALSE, proj.constData());
    // The radius cancels out, leaving one pixel as a fraction of the width and of the height:
    // without the device ratio correction, an 800 by 600 image gives 1/800 and 1/600.
    f.glUniform2f(s.loc(line2, "pixel_size"), float(u / r), float(u / r * w / h));
    f.glBindVertexArray(overlay_vao);
    // Two equal end points mean that no pick ray is stored; pick resets both to zero once a second
    // click has used the ray.
    if (ray[0] != ray[1]) {
        set_colour3(f, s.loc(line2, "color"), colours[5]);
        f.glDrawArrays(GL_LINES, 0, 2);
    }
    // The band occupies overlay vertices 2 to 5, in the order around the rectangle that
    // update_rubber_band writes.
    if (mode == 1) {
        set_colour3(f, s.loc(line2, "color"), colours[5]);
        f.glDrawArrays(GL_LINE_LOOP, 2, 4);
    }
    gl_checked(f);

    f.glBindVertexArray(s.viewer.shape_vao());
    f.glUseProgram(s.programs[mark].program);
    f.glUniformMatrix4fv(s.loc(mark, "mView"), 1, GL_FALSE, view.constData());
    f.glUniformMatrix4fv(s.loc(mark, "mProj"), 1, GL_FALSE, proj.constData());
    f.glUniform1f(s.loc(mark, "umpp"), float(u));
    const auto& cur = canvas->_current;
    f.glUniform3i(s.loc(mark, "p0int"), cur.x, cur.y, cur.z);
    const GLint colour = s.loc(mark, "color"), centre = s.loc(mark, "center");
    const auto& tgt = canvas->_target;
    if (tgt.set) {
        set_colour3(f, colour, colours[5]);
        set_centre(f, centre, {tgt.x, tgt.y, tgt.z}, 20);
        const auto shape = tgt.edge != 0 ? shape_open_plus : shape_plus;
        f.glDrawArrays(GL_LINES, shape.first, shape.count);
    }
    if (cur.set) {
        set_colour3(f, colour, colours[5]);
        set_centre(f, centre, {cur.x, cur.y, cur.z}, 16);
        f.glDrawArrays(GL_LINE_LOOP, shape_circle.first, shape_circle.count);
    }
    set_colour3(f, colour, colours[3]);
    // Drawing the circle's vertices as separate pairs leaves out every other segment, so selected
    // nodes get a broken ring, unlike the closed one of the current position.
    for (const auto& n : canvas->_selection) {
        set_centre(f, centre, n.attr.ipos, 4);
        f.glDrawArrays(GL_LINES, shape_circle.first, shape_circle.count);
    }
    gl_checked(f);
}

void Canvas::PRIV::paint_cubes()
{
    const CanvasShared& s = *shared;
    begin_pass(fbo_cubes.fbo);
    f.glUseProgram(s.programs[volume].program);
    set_colour3(f, s.loc(volume, "color_volume"), colours[0]);
    f.glBindVertexArray(s.viewer.shape_vao());
    // draw_cube binds the volume to whichever unit is active, so this choice must come before the
    // call.
    f.glActiveTexture(GL_TEXTURE1);
    draw_cube();
    gl_checked(f);
}

void Canvas::PRIV::draw_cube()
{
    const CanvasShared& s = *shared;
    f.glUniformMatrix4fv(s.loc(volume, "mrView"), 1, GL_FALSE, view_inv.constData());
    f.glUniformMatrix4fv(s.loc(volume, "mrProj"), 1, GL_FALSE, proj_inv.constData());
    // The pass has already been cleared at this point, so without a texture the volume image is
    // empty and pick finds no brightness in it.
    if (cube_slot == 0)
        return;
    f.glBindTexture(GL_TEXTURE_3D, s.viewer.texture(cube_slot));
    f.glUniform2f(s.loc(volume, "xfunc_cube"), float(canvas->_xfunc[0]), float(canvas->_xfunc[1]));
    f.glUniformMatrix4fv(s.loc(volume, "mrTex"), 1, GL_FALSE, cube_tex.constData());
    // The lower bound of 1 keeps the divisions below valid when the slice count is 0.
    const double total = std::max<std::uint32_t>(canvas->_total_slices, 1);
    float z0, z1;
    if (canvas->_slice_mode) {
        // Slice mode collapses the depth range to one plane: position 64 of 256 slices gives
        // -0.25. pick uses the same expression for its depth, so both must change together.
        z0 = z1 = float(-slice_pos / total);
    } else {
        const double shown = canvas->_shown_slices;
        z0 = float(-shown / total);
        z1 = float(shown / total);
    }
    // The sampling step is the larger of 1.125 voxels relative to the radius and one slice: voxel
    // 8, radius 1000 and 500 slices give 0.009 rather than 0.002.
    const double dz = std::max(1.125 * min_voxel / canvas->_radius, 1 / total);
    f.glUniform3f(s.loc(volume, "zparsCube"), z0, z1, float(dz));
    f.glDrawArrays(GL_TRIANGLE_STRIP, shape_quad.first, shape_quad.count);
}

void Canvas::PRIV::present(GLuint target)
{
    const CanvasShared& s = *shared;
    const int k = canvas->_scale_factor;
    const int w = sizes.render_w, h = sizes.render_h;
    // With a scale factor the composite is drawn small into fbo_scale and then enlarged: factor 1
    // turns 400 by 300 into 800 by 600. Without one it goes straight to the target.
    if (k > 0) {
        begin_pass(fbo_scale.fbo);
    } else {
        f.glBindFramebuffer(GL_FRAMEBUFFER, target);
        f.glViewport(0, 0, w, h);
    }
    f.glBindVertexArray(s.viewer.shape_vao());
    f.glUseProgram(s.programs[sort].program);
    f.glDrawArrays(GL_TRIANGLE_STRIP, shape_quad.first, shape_quad.count);
    if (k > 0) {
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_scale.fbo);
        f.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
        f.glViewport(0, 0, (k + 1) * w, (k + 1) * h);
        // Linear filtering is allowed here because only colour is copied; GL rejects it for depth
        // or stencil.
        f.glBlitFramebuffer(0, 0, w, h, 0, 0, (k + 1) * w, (k + 1) * h, GL_COLOR_BUFFER_BIT,
                            GL_LINEAR);
        // The blit needed separate read and draw bindings; this joins them on the target again.
        f.glBindFramebuffer(GL_FRAMEBUFFER, target);
    }
    gl_checked(f);
    if (fps_on) {
        ++fps_frames;
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // The rate is averaged over the time since the last report, so 90 frames in 1500 ms print
        // 60.
        if (now - fps_last > 1000) {
            print("FPS ", fps_frames * 1000.0 / double(now - fps_last));
            fps_last = now;
            fps_frames = 0;
        }
    }
}

} // namespace vorn::proofread
