// The editor canvas's mouse gestures and GPU picking as members of SessionImpl: a left click
// picks a place on an edge, a node, a bright voxel or a point triangulated from two clicks; a
// left drag orbits; an Alt+left drag selects a connected run of nodes; the wheel zooms or steps
// through the slices. Included by session-impl.hh.
#pragma once

#include "fix/session-impl/session-impl.hh"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace vorn::fix {

// Turns a point given relative to the view centre into an absolute position. The sum is done in
// double before the conversion to integers: a centre at ipos 10240 is 10 units, and an offset of
// 0.5 gives 10752.
template <class Adapter, class Funcs>
Position SessionImpl<Adapter, Funcs>::free_position(const vec3f& rel) const
{
    Position p;
    const auto c = view_centre();
    p.x = node_attr::double_to_ipos(double(rel[0]) + node_attr::ipos_to_double(c[0]));
    p.y = node_attr::double_to_ipos(double(rel[1]) + node_attr::ipos_to_double(c[1]));
    p.z = node_attr::double_to_ipos(double(rel[2]) + node_attr::ipos_to_double(c[2]));
    p.set = 1;
    return p;
}

// Starts a gesture by choosing the mode that canvas_move() and canvas_release() act on: 1 for the
// selection rectangle, 2 for orbiting or picking, 4 for other buttons, which both of them ignore.
// Coordinates are kept in device pixels, not in the smaller render pixels.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_press(int left, double x, double y, int shift, int control,
                                               int alt)
{
    print("canvas pressed");
    _mouse.moved = false;
    _mouse.x0 = _mouse.x = int(x * _pixel_ratio);
    _mouse.y0 = _mouse.y = int(y * _pixel_ratio);
    if (!left) {
        _mouse.mode = 4;
    } else if (alt && !control) {
        _mouse.mode = 1;
        _mouse.shift = shift != 0;
    } else {
        _mouse.mode = 2;
        const ViewRecord& v = shown_view();
        // The inverse transform and the axes are frozen at the press. rotate_view() works from
        // these for the whole drag, so rounding does not build up from move to move.
        _mouse.u = mat4_mul(v.view_inv, v.proj_inv);
        _mouse.up = {float(_up[0]), float(_up[1]), float(_up[2])};
        _mouse.rgt = {float(_rgt[0]), float(_rgt[1]), float(_rgt[2])};
    }
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_move(double x, double y)
{
    const int px = int(x * _pixel_ratio), py = int(y * _pixel_ratio);
    // A move event that stays on the same device pixel does not count as movement, so a click
    // remains a click and canvas_release() can still pick.
    if (px == _mouse.x && py == _mouse.y)
        return;
    _mouse.moved = true;
    _mouse.x = px;
    _mouse.y = py;
    if (_mouse.mode == 1) {
        update_rect();
        _state_man.change(_st_drag);
    } else if (_mouse.mode == 2) {
        rotate_view();
        _state_man.change(_st_direction);
    } else {
        return;
    }
    this->canvas()->update();
}

// Computes the orientation afresh from the press point and the current point, then updates both
// the global and the close-up view, because they share the two axes. The cache must be rebuilt for
// the new direction.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::rotate_view()
{
    auto [up, rgt] = orbit(_mouse.u, _mouse.x0, _mouse.y0, _mouse.x, _mouse.y, _widget_w, _widget_h,
                           _mouse.up, _mouse.rgt);
    _up = up;
    _rgt = rgt;
    update_global_view();
    update_closeup_view();
    _cache.recache = true;
}

template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_release(double x, double y)
{
    print("canvas release");
    const int px = int(x * _pixel_ratio), py = int(y * _pixel_ratio);
    // The mode is reset before anything else, so the next frame no longer draws the rectangle and
    // later moves without a button change nothing in the view.
    const int mode = std::exchange(_mouse.mode, 0);
    if (mode == 1) {
        if (_mouse.moved) {
            // When no drawn pixel was hit the previous selection stays as it was. On success
            // select_rect() has already dropped its own read lock, and a new one is taken for
            // set_current().
            if (!select_rect(_mouse.x0, _mouse.y0, px, py))
                return;
            edge_model::reader lock(_model);
            set_current(Position{});
        } else {
            // An Alt+click without a drag clears the selection; if it is already empty there is
            // nothing to announce.
            if (_selection.empty())
                return;
            _selection.clear();
        }
        _state_man.change(_st_selection);
        this->canvas()->update();
    } else if (mode == 2 && !_mouse.moved) {
        if (auto p = pick_at(px, py)) {
            print("pick position");
            _last_pick = *p;
            pick_position(*p);
            print("end pick position");
        }
        // Repaints even when nothing was picked, since pick_at() may have stored a new ray whose
        // target line should appear.
        this->canvas()->update();
    }
}

// Steps the slice in slice mode, otherwise zooms whichever scale the main view shows. View mode 0
// uses the global values, the others the close-up ones.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::canvas_wheel(double notches)
{
    if (_canvas_state != 2)
        return;
    const bool closeup = _view_mode != 0;
    const double s = closeup ? _closeup_scale : _global_scale;
    if (_slice_mode) {
        _slice_pos = int(_slice_pos + wheel_slice_step(notches, s));
        _state_man.change(_st_slice_pos);
    } else {
        double& scale = closeup ? _closeup_scale : _global_scale;
        const double v = closeup ? _closeup_voxel : _global_voxel;
        const double e = closeup ? _closeup_extent : _global_extent;
        // The scale stays between 20 voxels and 3 extents. std::clamp needs its upper bound to be
        // no less than the lower, hence the inner max: with voxel 0.5 and extent 2 the bounds
        // would be 10 and 6, so both become 10.
        scale = std::clamp(scale * wheel_zoom(notches), 20 * v, std::max(20 * v, 3 * e));
        if (closeup) {
            update_closeup_view();
            _state_man.change(_st_closeup_zoom);
        } else {
            update_global_view();
            _state_man.change(_st_global_zoom);
        }
        _cache.recache = true;
    }
    this->canvas()->update();
}

// Rebuilds the four corners of the dragged rectangle in the line buffer. Device pixels are divided
// by l to get render pixels and clamped to the image, so dragging outside the canvas still gives a
// rectangle on it.
template <class Adapter, class Funcs>
void SessionImpl<Adapter, Funcs>::update_rect()
{
    const int l = _scale_factor + 1, w = _sizes.render_w, h = _sizes.render_h;
    const int xa = std::max(0, std::min(_mouse.x0, _mouse.x) / l);
    const int xb = std::min(w - 1, std::max(_mouse.x0, _mouse.x) / l);
    const int ya = std::max(0, std::min(_mouse.y0, _mouse.y) / l);
    const int yb = std::min(h - 1, std::max(_mouse.y0, _mouse.y) / l);
    const ViewRecord& v = shown_view();
    const mat4 u = mat4_mul(v.view_inv, v.proj_inv);
    std::vector<node_attr> corners;
    for (auto [cx, cy] : {std::pair{xa, ya}, {xb, ya}, {xb, yb}, {xa, yb}}) {
        // Maps a pixel's centre to the -1..1 range, with y negated because mouse rows run
        // downwards. In an 800 pixel wide image column 0 becomes -0.99875. The depth of 0.99 keeps
        // the lines just inside the clip range.
        vec3f ndc{float((2.0 * cx + 1) / w - 1), float(1 - (2.0 * cy + 1) / h), 0.99f};
        Position p = free_position(mat4_transform_point(u, ndc));
        corners.push_back({{p.x, p.y, p.z}, misc_attr{0}});
    }
    // Mouse handlers run outside painting, so the context has to be made current before the buffer
    // is written.
    this->canvas()->makeCurrent();
    // Vertex 300 is where marks_pass() starts the rectangle's line loop.
    write_line_vertices(300, corners);
    this->canvas()->doneCurrent();
}

// Tries several ways to place a click, in order: the plane of the shown slice, the nearest drawn
// edge or node, the brightest volume pixel nearby, and last the crossing of two click rays. An
// empty result means that nothing was picked or that this click's ray was stored for the next one.
template <class Adapter, class Funcs>
std::optional<Position> SessionImpl<Adapter, Funcs>::pick_at(int x, int y)
{
    auto& f = _gl;
    const int l = _scale_factor + 1, w = _sizes.render_w, h = _sizes.render_h;
    const int a = x / l, d = y / l;
    const double r = _pixel_ratio;
    // The radius is capped so that the (2e + 1)^2 window stays inside the 128 x 128 pick
    // framebuffer at any device pixel ratio.
    const int e = std::min(r > l ? int(6 * r / l) : 6, 63);
    const float o = float((2.0 * a + 1) / w - 1), hh = float(1 - (2.0 * d + 1) / h);
    const ViewRecord& v = shown_view();
    const mat4 u = mat4_mul(v.view_inv, v.proj_inv);
    const double s = shown_scale();
    // The slice fixes the depth, so the click alone determines the point and no GL work is needed.
    if (_slice_mode) {
        const double t = std::max<std::uint32_t>(_total_slices, 1);
        return free_position(mat4_transform_point(u, {o, hh, float(-_slice_pos / t)}));
    }
    // Gives the context back on whichever path leaves the function. release() can be called early,
    // and the destructor then does nothing more.
    struct Current {
        Adapter& a;
        bool on = true;
        void release()
        {
            if (on)
                a.canvas()->doneCurrent();
            on = false;
        }
        ~Current() { release(); }
    } current{*this};
    this->canvas()->makeCurrent();
    // The window around the click must lie wholly inside the image. Closer to the border, both
    // framebuffer searches are skipped and the rays decide.
    const bool border = a < e || d < e || d + e >= h || a + e >= w;
    if (!border && _gl_ready) {
        print(" begin pick");
        const int side = 2 * e + 1;
        f.glBindFramebuffer(GL_FRAMEBUFFER, _fb_pick.fbo);
        f.glViewport(0, 0, side, side);
        f.glClearColor(0, 0, 0, 1);
        f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        if (!_data_only) {
            // The projection covers e render pixels across the 2e + 1 pixel window, so the scene
            // is drawn about twice as large. With w = 800, s = 400 and e = 6, ew is 3 and one
            // render pixel spans 1, so the search reaches 3 render pixels each way, much like the
            // volume search below.
            const double ew = e * s / w, fh = hh * s * h / w;
            mat4 proj;
            mat4_ortho(float(o * s - ew), float(o * s + ew), float(fh - ew), float(fh + ew),
                       float(0.5 * s), float(1.5 * s), proj, nullptr);
            print(" pick begin paint");
            const std::array<std::int32_t, 3> centre = view_centre();
            // The lock covers the rebuild and the draw, and ends before the pixels are read back.
            edge_model::reader lock(_model);
            ensure_cache();
            draw_cache(f, _cache, _prog_edge_pick, _prog_vert2_pick, v.view, proj, centre,
                       shown_umpp(s, w));
            print(" pick end paint");
        }
        f.glFlush();
        print(" pick flushed paint");
        std::vector<GLuint> ids(std::size_t(side * side));
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, _fb_pick.fbo);
        print(" pick flushed paint bind");
        f.glReadBuffer(GL_COLOR_ATTACHMENT0);
        f.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        print(" pick flushed paint read");
        // The first attachment holds the id of the vertex array drawn at each pixel, with 0 for
        // background; the second holds the position within that array.
        f.glReadPixels(0, 0, side, side, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
        print(" read pick");
        int best = -1, best_d = std::numeric_limits<int>::max();
        for (int j = 0; j < side; ++j) // rows from the bottom
            for (int i = 0; i < side; ++i) {
                // Distance from the window's centre, where the click is. Hits outside the circle
                // of radius e are ignored, and on a tie the pixel scanned first is kept.
                const int di = i - e, dj = j - e, d2 = di * di + dj * dj;
                if (ids[std::size_t(j * side + i)] != 0 && d2 <= e * e && d2 < best_d) {
                    best_d = d2;
                    best = j * side + i;
                }
            }
        if (best >= 0) {
            GLint pos = 0;
            f.glReadBuffer(GL_COLOR_ATTACHMENT1);
            f.glReadPixels(best % side, best / side, 1, 1, GL_RED_INTEGER, GL_INT, &pos);
            current.release();
            const GLuint id = ids[std::size_t(best)];
            print(" end pick", id, ':', pos);
            if (id == _va_pool.slot(_point_slot).vao) {
                if (pos < 0 || std::size_t(pos) >= _cache.point_nodes.size())
                    return std::nullopt;
                // For the node array, pos indexes the cache's list of nodes. Edge 0 marks the
                // result as a node, and the index field then holds the node id.
                return Position{0, _cache.point_nodes[std::size_t(pos)], 0, 0, 0, 1};
            }
            // An id that names no array of the pool (or a position outside it) picks nothing.
            auto hit = _va_pool.find(id, std::uint32_t(pos) / 16);
            if (!hit || pos < 0)
                return std::nullopt;
            // pos carries 16 steps per entry, and the index 128 per node, so a step is worth 8.
            // With pos 37 the entry is 2 and the step 5; if the pool maps entry 2 to node 40 of
            // the edge, the index is 40 * 128 + 40 = 5160, and dividing by 128 gives 40 again.
            return Position{std::uint32_t(hit->second),
                            hit->first * 128 + std::uint32_t(pos % 16) * 8,
                            0,
                            0,
                            0,
                            1};
        }
        // Nothing drawn there: the brightest voxel of the volume image around the click.
        const int half = e / 2, vside = e | 1;
        const int x0 = std::clamp(a - half, 0, w - vside),
                  y0 = std::clamp(h - 1 - d - half, 0, h - vside);
        std::vector<GLuint> vol(std::size_t(vside * vside));
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, _fb_volume.fbo);
        f.glReadBuffer(GL_COLOR_ATTACHMENT0);
        f.glReadPixels(x0, y0, vside, vside, GL_RED, GL_UNSIGNED_INT, vol.data());
        int vbest = -1;
        GLuint vmax = 0;
        for (int k = 0; k < vside * vside; ++k)
            if (vol[std::size_t(k)] > vmax) {
                vmax = vol[std::size_t(k)];
                vbest = k;
            }
        if (vbest >= 0) {
            const int px = x0 + vbest % vside, py = y0 + vbest / vside;
            float zw = 0;
            // The depth comes from the volume framebuffer, as painted in the last frame, and is
            // mapped from 0..1 to -1..1, so 0.75 becomes 0.5. Here py already counts from the
            // bottom, so y is not negated.
            f.glReadPixels(px, py, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &zw);
            current.release();
            return free_position(mat4_transform_point(
                u, {float((2.0 * px + 1) / w - 1), float((2.0 * py + 1) / h - 1), 2 * zw - 1}));
        }
    }
    // The ray fallback: a second click whose ray passes the stored one gives the point nearest
    // to both; otherwise this click's ray is stored (and drawn as the target line).
    const vec3f p0 = mat4_transform_point(u, {o, hh, -1}), p1 = mat4_transform_point(u, {o, hh, 1});
    auto sub = [](const vec3f& x1, const vec3f& x2) {
        return vec3d{double(x1[0]) - x2[0], double(x1[1]) - x2[1], double(x1[2]) - x2[2]};
    };
    auto dot = [](const vec3d& x1, const vec3d& x2) {
        return x1[0] * x2[0] + x1[1] * x2[1] + x1[2] * x2[2];
    };
    const vec3d d1 = sub(p1, p0), d2 = sub(_ray[1], _ray[0]), r0 = sub(p0, _ray[0]);
    const double a1 = dot(d1, d1), c2 = dot(d2, d2), b12 = dot(d1, d2);
    // Squared sine of the angle between the two rays. Below 0.01, about 5.7 degrees, they are too
    // close to parallel to fix a depth. With no stored ray c2 is 0, and this guards the division.
    const double cross2 = c2 > 0 && a1 > 0 ? 1 - b12 * b12 / (a1 * c2) : 0;
    // Parameter along this click's ray of its closest approach to the stored one, so the result
    // lies on the new ray. From the origin along (10, 0, 0), with a stored ray from (4, -5, 1)
    // along (0, 10, 0), t is 4000 / 10000 = 0.4, giving (4, 0, 0).
    const double t =
        cross2 >= 0.01 ? (b12 * dot(d2, r0) - c2 * dot(d1, r0)) / (a1 * c2 - b12 * b12) : -1;
    if (c2 == 0 || cross2 < 0.01 || t < 0 || t > 1) {
        // A rejected pair replaces the stored ray with the new one, so a further click is matched
        // against the latest.
        _ray = {p0, p1};
        Position e0 = free_position(p0), e1 = free_position(p1);
        _target_line = {node_attr{{e0.x, e0.y, e0.z}, misc_attr{0}},
                        node_attr{{e1.x, e1.y, e1.z}, misc_attr{0}}};
        write_line_vertices(0, {_target_line[0], _target_line[1]});
        return std::nullopt;
    }
    current.release();
    // Both are reset after use, so the next click starts a new pair and the target line
    // disappears.
    _ray = {};
    _target_line = {};
    return free_position(
        {float(p0[0] + t * d1[0]), float(p0[1] + t * d1[1]), float(p0[2] + t * d1[2])});
}

// Selects nodes inside a rectangle given in device pixels. It draws the rectangle's contents into
// the pick framebuffer, turns the pixels into nodes and grows connected runs from them. It returns
// false, leaving the selection alone, when no pixel was hit.
template <class Adapter, class Funcs>
bool SessionImpl<Adapter, Funcs>::select_rect(int x0, int y0, int x1, int y1)
{
    auto& f = _gl;
    const int l = _scale_factor + 1, w = _sizes.render_w, h = _sizes.render_h;
    const int xa = std::max(0, std::min(x0, x1) / l), xb = std::min(w - 1, std::max(x0, x1) / l);
    const int ya = std::max(0, std::min(y0, y1) / l), yb = std::min(h - 1, std::max(y0, y1) / l);
    const ViewRecord& v = shown_view();
    const double s = shown_scale();
    this->canvas()->makeCurrent();
    f.glBindFramebuffer(GL_FRAMEBUFFER, _fb_pick.fbo);
    f.glViewport(0, 0, 128, 128);
    f.glClearColor(0, 0, 0, 1);
    f.glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    const std::array<std::int32_t, 3> centre = view_centre();
    // Held to the end of the function, because the lambdas below read the model's maps and
    // attr_of() returns pointers into them.
    edge_model::reader lock(_model);
    if (!_data_only) {
        // Centre and half-width of the rectangle in view units, measured between pixel centres and
        // stretched over the whole 128 x 128 target. With w = 800, s = 400 and columns 100 to 299,
        // cx is -200 and hx is 99.5.
        const double cx = (double(xa + xb + 1) / w - 1) * s, hx = (xb - xa) * s / w;
        const double cy = (1 - double(ya + yb + 1) / h) * s * h / w, hy = (yb - ya) * s / w;
        mat4 proj;
        mat4_ortho(float(cx - hx), float(cx + hx), float(cy - hy), float(cy + hy), float(0.5 * s),
                   float(1.5 * s), proj, nullptr);
        ensure_cache();
        draw_cache(f, _cache, _prog_edge_pick, _prog_vert2_pick, v.view, proj, centre,
                   shown_umpp(s, w));
    }
    f.glFlush();
    std::vector<GLuint> ids(128 * 128);
    std::vector<GLint> pos(128 * 128);
    f.glBindFramebuffer(GL_READ_FRAMEBUFFER, _fb_pick.fbo);
    f.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    f.glReadBuffer(GL_COLOR_ATTACHMENT0);
    f.glReadPixels(0, 0, 128, 128, GL_RED_INTEGER, GL_UNSIGNED_INT, ids.data());
    gl::check_error(f.glGetError(), "read sel");
    std::vector<int> kept;
    for (int i = 0; i < 128 * 128; ++i)
        if (ids[std::size_t(i)] != 0)
            kept.push_back(i);
    // Background pixels are 0. The position attachment is read only if something was hit.
    if (kept.empty()) {
        this->canvas()->doneCurrent();
        return false;
    }
    f.glReadBuffer(GL_COLOR_ATTACHMENT1);
    f.glReadPixels(0, 0, 128, 128, GL_RED_INTEGER, GL_INT, pos.data());
    gl::check_error(f.glGetError(), "read more");
    this->canvas()->doneCurrent();

    // Every kept pixel as a node.
    std::vector<node_id> hit_nodes;
    for (int i : kept) {
        const GLuint id = ids[std::size_t(i)];
        const GLint p = pos[std::size_t(i)];
        if (p < 0)
            continue;
        if (id == _va_pool.slot(_point_slot).vao) {
            if (std::size_t(p) < _cache.point_nodes.size())
                hit_nodes.push_back(_cache.point_nodes[std::size_t(p)]);
            continue;
        }
        // The encoding is the one pick_at() decodes, but the step within an entry is dropped
        // because whole nodes are wanted. Pixels that lead to no existing edge or node are
        // skipped.
        auto hit = _va_pool.find(id, std::uint32_t(p) / 16);
        if (!hit)
            continue;
        auto e = _model._edges.find(edge_model::edge_id(hit->second));
        if (e != _model._edges.end() && hit->first < e->second.nodes.size())
            hit_nodes.push_back(e->second.nodes[hit->first]);
    }
    // Neighbouring pixels often name the same node; the set gives a quick membership test for the
    // search below.
    std::unordered_set<node_id> in_h(hit_nodes.begin(), hit_nodes.end());
    // The node at the view's target, or 0 if there is none. A target on an edge stores 128 steps
    // per node, so its index is divided back.
    node_id reference = 0;
    if (_tgt.set != 0 && _tgt.edge != 0) {
        auto e = _model._edges.find(_tgt.edge);
        if (e != _model._edges.end() && _tgt.index / 128 < e->second.nodes.size())
            reference = e->second.nodes[_tgt.index / 128];
    } else if (_tgt.set != 0) {
        reference = _tgt.index;
    }
    const mat4 pv = mat4_mul(v.proj, v.view);
    const double ndc_x0 = (2.0 * xa + 1) / w - 1, ndc_x1 = (2.0 * xb + 1) / w - 1;
    const double ndc_y0 = 1 - (2.0 * yb + 1) / h, ndc_y1 = 1 - (2.0 * ya + 1) / h;
    // Tests a node's own position against the rectangle, whether or not the node left a pixel. The
    // centre is subtracted in double because the view matrix expects coordinates relative to it.
    auto inside = [&](const node_attr& at) {
        vec3f rel{float((double(at.ipos[0]) - centre[0]) / 1024),
                  float((double(at.ipos[1]) - centre[1]) / 1024),
                  float((double(at.ipos[2]) - centre[2]) / 1024)};
        vec3f p = mat4_transform_point(pv, rel);
        return p[0] >= ndc_x0 && p[0] <= ndc_x1 && p[1] >= ndc_y0 && p[1] <= ndc_y1 && p[2] >= -1 &&
               p[2] <= 1;
    };
    // Finds a node's attributes in its edge's points or, for a node without an edge, in the vertex
    // table. It returns null when the model has no such entry.
    auto attr_of = [&](node_id n) -> const node_attr* {
        auto p = _model._nodes.find(n);
        if (p == _model._nodes.end())
            return nullptr;
        if (p->second.edge != 0) {
            auto e = _model._edges.find(p->second.edge);
            return e != _model._edges.end() && p->second.point() < e->second.points.size()
                       ? &e->second.points[p->second.point()]
                       : nullptr;
        }
        auto vx = _model._vertices.find(p->second.vertex());
        return vx != _model._vertices.end() ? &vx->second.attr : nullptr;
    };
    // The neighbours of a node along its edge or, at a vertex, along every edge it ends.
    auto neighbours = [&](node_id n) {
        std::vector<node_id> out;
        auto p = _model._nodes.find(n);
        if (p == _model._nodes.end())
            return out;
        auto add_edge_side = [&](const edge_model::edge_info& e, std::size_t i) {
            if (i > 0)
                out.push_back(e.nodes[i - 1]);
            if (i + 1 < e.nodes.size())
                out.push_back(e.nodes[i + 1]);
        };
        if (p->second.edge != 0) {
            auto e = _model._edges.find(p->second.edge);
            if (e != _model._edges.end())
                add_edge_side(e->second, p->second.point());
        } else if (auto vx = _model._vertices.find(n); vx != _model._vertices.end()) {
            for (const auto& ref : vx->second.edges) {
                auto e = _model._edges.find(ref.edge);
                if (e == _model._edges.end() || e->second.nodes.empty())
                    continue;
                const auto& en = e->second.nodes;
                // ref.dir chooses the end of the node list to step inwards from: 0 yields
                // nodes[1], any other value the entry before the last.
                add_edge_side(e->second, ref.dir == 0 ? 0 : en.size() - 1);
                (void)en;
            }
        }
        return out;
    };
    std::unordered_set<node_id> visited;
    std::vector<SelNode> result;
    std::uint64_t best = 0;
    // Each unvisited hit starts a search along the edges. The visited set is shared by all the
    // runs, so a node ends up in one run at most and duplicate hits are skipped.
    for (node_id start : hit_nodes) {
        if (visited.count(start))
            continue;
        visited.insert(start);
        std::vector<node_id> run{start}, todo{start};
        while (!todo.empty()) {
            node_id n = todo.back();
            todo.pop_back();
            for (node_id m : neighbours(n)) {
                if (visited.count(m))
                    continue;
                const node_attr* at = attr_of(m);
                // A neighbour joins if it was drawn or if its position projects into the
                // rectangle. This bridges nodes that left no pixel of their own, for instance
                // behind others, so a run is not split there.
                if (in_h.count(m) || (at && inside(*at))) {
                    visited.insert(m);
                    run.push_back(m);
                    todo.push_back(m);
                }
            }
        }
        std::vector<SelNode> nodes;
        bool has_reference = false;
        for (node_id n : run) {
            const node_attr* at = attr_of(n);
            nodes.push_back({n, at ? *at : node_attr{}});
            has_reference = has_reference || n == reference;
        }
        // With Shift held at the press, the runs are all kept together.
        if (_mouse.shift) {
            result.insert(result.end(), nodes.begin(), nodes.end());
        } else {
            // Without Shift one run wins: the longest, unless one contains the target's node. The
            // bonus outweighs realistic lengths, so 3 nodes with the target score 1000000003 and
            // beat 500 without it. On a tie the earlier run stays.
            const std::uint64_t score = run.size() + (has_reference ? 1000000000u : 0u);
            if (score > best) {
                best = score;
                result = std::move(nodes);
            }
        }
    }
    // If pixels were hit but none led to a node, result is empty; the old selection is then
    // cleared and the function still returns true.
    _selection = std::move(result);
    return true;
}

} // namespace vorn::fix
