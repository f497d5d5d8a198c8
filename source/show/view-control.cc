// The camera: an orthographic view around a centre, seen from a direction at a distance that
// also sets the zoom; its matrices, the initial view, and the mouse and wheel gestures.
#include "show/session.hh"
#include "show/window.hh"
#include "vorn/node-attr.hh"
#include "vorn/print.hh"
#include "vorn/vec3.hh"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace vorn::show {

namespace {

vec3 mul3(const std::array<double, 9>& m, const vec3& v) // row-major 3 x 3
{
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

std::string bracketed(const vec3& v)
{
    std::ostringstream o;
    o << "[" << v[0] << " " << v[1] << " " << v[2] << "]";
    return o.str();
}

constexpr double fit_factor = 0.8660254037844386; // √3/2: half the diagonal of a unit cube

} // namespace

// Matrices are column-major: row r, column c is at index 4 c + r. The product applies b to a point
// first and a second, so the order of the arguments matters.
mat4 mat_mul(const mat4& a, const mat4& b) noexcept
{
    mat4 r{};
    for (int c = 0; c < 4; c++)
        for (int row = 0; row < 4; row++) {
            double s = 0;
            for (int k = 0; k < 4; k++)
                s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    return r;
}

mat4 to_double(const mat4f& m) noexcept
{
    mat4 r;
    for (int i = 0; i < 16; i++)
        r[i] = m[i];
    return r;
}

mat4f to_float(const mat4& m) noexcept
{
    mat4f r;
    for (int i = 0; i < 16; i++)
        r[i] = static_cast<float>(m[i]);
    return r;
}

// Multiplies (x, y, z, 1) by a and divides by the fourth component, which must not be zero. The
// camera's clip-to-world matrix has the bottom row 0 0 0 1, so there the divisor is 1.
vec3 unproject(const mat4& a, double x, double y, double z) noexcept
{
    double v[4];
    for (int row = 0; row < 4; row++)
        v[row] = a[row] * x + a[4 + row] * y + a[8 + row] * z + a[12 + row];
    return {v[0] / v[3], v[1] / v[3], v[2] / v[3]};
}

// Builds the view from three perpendicular unit axes: s right, u up, f forward. eye must differ
// from target and up must not be parallel to the line between them, or a cross product vanishes
// and the axes are undefined.
void look_at(const vec3& eye, const vec3& target, const vec3& up, mat4f& view,
             mat4f* inverse) noexcept
{
    vec3 f = normalized(sub(target, eye));
    vec3 s = normalized(cross(f, normalized(up)));
    vec3 u = cross(s, f);
    mat4 v{};
    for (int i = 0; i < 3; i++) {
        v[i * 4 + 0] = s[i];
        v[i * 4 + 1] = u[i];
        v[i * 4 + 2] = -f[i];
    }
    v[12] = -dot(s, eye);
    v[13] = -dot(u, eye);
    v[14] = dot(f, eye);
    v[15] = 1;
    view = to_float(v);
    if (inverse) {
        // A rotation's inverse is its transpose, so the axes go in as columns and eye itself is
        // the translation.
        mat4 iv{};
        for (int i = 0; i < 3; i++) {
            iv[i] = s[i];
            iv[4 + i] = u[i];
            iv[8 + i] = -f[i];
            iv[12 + i] = eye[i];
        }
        iv[15] = 1;
        *inverse = to_float(iv);
    }
}

void Session::update_camera()
{
    // The view works relative to _cam_center: the eye is an offset from it and the target is the
    // origin. The centre itself goes into _pos_offset as integer positions.
    const vec3 eye{_cam_dist * _cam_dir[0], _cam_dist * _cam_dir[1], _cam_dist * _cam_dir[2]};
    print("center: ", bracketed(_cam_center));
    print("up: ", bracketed(_cam_up));
    print("eye: ", bracketed(eye));
    for (int i = 0; i < 3; i++)
        _pos_offset[i] = node_attr::double_to_ipos(_cam_center[i]);
    look_at(eye, {0, 0, 0}, _cam_up, _mView, &_mViewInv);

    const float r = static_cast<float>(_cam_dist);
    const float w = static_cast<float>(std::max(_w, 1)), h = static_cast<float>(std::max(_h, 1));
    // Orthographic, with a half width of r world units: r = 10 on 800 x 400 pixels spans x from
    // -10 to 10 and y from -5 to 5. Clip depth -1 lies r / 2 from the eye, 0 at the centre and 1
    // at 3 r / 2. _mProjInv below is written out by hand and must change with this.
    _mProj = {};
    _mProj[0] = 1 / r;
    _mProj[5] = w / (r * h);
    _mProj[10] = -2 / r;
    _mProj[14] = -2;
    _mProj[15] = 1;
    _mProjInv = {};
    _mProjInv[0] = r;
    _mProjInv[5] = r * h / w;
    _mProjInv[10] = -r / 2;
    _mProjInv[14] = -r;
    _mProjInv[15] = 1;
    // Half the world width of a pixel: 2 r spans w pixels, so r = 10 and w = 800 give 0.0125.
    _thickness = r / w;

    // _chan counts from 1, and 0 means none. The closeup cube wins over the global one when it
    // holds the chosen channel; if neither does, the matrix keeps its last value.
    if (_closeup_cube && _closeup_ch == _chan && _chan != 0 && _chan <= _cube_infos.size())
        _mrTexViewProj =
            to_float(texture_matrix(_closeup_cube, _cube_infos[_chan - 1], _closeup_offset));
    else if (_global_cube && _global_ch == _chan && _chan != 0 && _chan <= _cube_infos.size())
        _mrTexViewProj = to_float(texture_matrix(_global_cube, _cube_infos[_chan - 1], {0, 0, 0}));
    _view_dirty = false;
}

// Maps clip coordinates to texture coordinates of c: the inverse projection and view give a point
// relative to _cam_center, which t turns into a voxel position divided by the cube's size. offset
// is the voxel that lands on texture coordinate 0.
mat4 Session::texture_matrix(const vorn::cube& c, const cube_info& info,
                             const std::array<std::uint32_t, 3>& offset) const
{
    const auto& inv = info.xform.direction_inv;
    vec3 d;
    for (int i = 0; i < 3; i++)
        d[i] = _cam_center[i] - info.xform.origin[i];
    auto v = c.view();
    const double n[3] = {double(v.ystride() / voxel_bytes(v.type())), double(v.height()),
                         double(v.depth())};
    mat4 t{};
    for (int i = 0; i < 3; i++) {
        double acc = 0;
        for (int j = 0; j < 3; j++) {
            // inv[3 j + i]: voxel step along axis i per world unit along axis j.
            t[j * 4 + i] = inv[3 * j + i] / n[i];
            acc += inv[3 * j + i] * d[j];
        }
        // acc is the voxel position of _cam_center along axis i. At voxel 300, with an offset of
        // 256 and a size of 64, this gives 44 / 64 = 0.6875.
        t[12 + i] = (acc - offset[i]) / n[i];
    }
    t[15] = 1;
    return mat_mul(t, mat_mul(to_double(_mViewInv), to_double(_mProjInv)));
}

void Session::set_initial_view()
{
    print("load data finished");
    // Looks from +y with +x upwards. _center and _extent must be set by now; _min_dist is the
    // floor that later distance changes keep to.
    _cam_dir = {0, 1, 0};
    _cam_up = {1, 0, 0};
    _cam_center = _center;
    _cam_dist = fit_factor * _extent[0];
    _min_dist = 50 * _extent[1];
    _view_dirty = true;
    update_camera();
}

void Session::view_changed(_MainWindow* win)
{
    _view_dirty = true;
    update_camera();
    print("update");
    if (win)
        gtk_gl_area_queue_render(win->canvas);
}

void Session::locate(_MainWindow* win)
{
    if (!_playback)
        return;
    // Versions count from 1, so version v is described by _infos[v - 1]; 0 means nothing is shown
    // yet.
    const std::uint64_t shown = _playback->_nodes_ver;
    if (shown == 0 || shown > _playback->_infos.size()) {
        _cam_center = _center;
        _cam_dist = std::max(_min_dist, fit_factor * _extent[0]);
    } else {
        // The box of the commit shown last; an empty one (a commit that touched no segment)
        // converts to infinities and is not used.
        const auto& b = _playback->_infos[shown - 1].bbox;
        // The box's longest side, at least 1 so that a single point still gives a usable distance.
        // Sides of 300, 120 and 40 give a distance of about 260.
        double e = 1;
        bool empty = false;
        for (int k = 0; k < 3; k++) {
            empty |= b[k] > b[k + 3];
            const double lo = node_attr::ipos_to_double(b[k]);
            const double hi = node_attr::ipos_to_double(b[k + 3]);
            _cam_center[k] = (lo + hi) / 2;
            e = std::max(e, hi - lo);
        }
        if (empty)
            _cam_center = _center;
        _cam_dist = std::max(_min_dist, fit_factor * (empty ? _extent[0] : e));
    }
    view_changed(win);
}

bool Session::scroll(_MainWindow* win, const GdkEventScroll* ev)
{
    // One step scales the distance by e^0.05, about 1.051, or by its inverse, so opposite steps
    // cancel unless _min_dist cuts in. A smooth scroll with dy = 1 equals one step down.
    double factor;
    double dx = 0, dy = 0;
    if (ev->direction == GDK_SCROLL_UP) {
        print("scroll up");
        factor = std::exp(-0.05);
    } else if (ev->direction == GDK_SCROLL_DOWN) {
        print("scroll down");
        factor = std::exp(0.05);
    } else if (ev->direction == GDK_SCROLL_SMOOTH &&
               gdk_event_get_scroll_deltas(reinterpret_cast<const GdkEvent*>(ev), &dx, &dy)) {
        print("scroll ", dx, " ", dy);
        factor = std::exp(0.05 * dy);
    } else {
        return false;
    }
    _cam_dist = std::max(_min_dist, _cam_dist * factor);
    view_changed(win);
    return true;
}

void Session::mouse_press(int button, double x, double y, bool shift, bool control, bool single)
{
    auto& m = _mouse;
    // A press during a gesture starts no new one: the first of a series is counted so that its
    // release can be matched, and a repeated one turns the gesture into wait.
    if (m.mode != Gesture::idle) {
        if (single)
            m.press_cnt++;
        else if (m.mode != Gesture::wait)
            m.mode = Gesture::wait;
        return;
    }
    auto clip_to_world = [&] { return mat_mul(to_double(_mViewInv), to_double(_mProjInv)); };
    Gesture g = Gesture::wait;
    if (!control) {
        switch (button) {
        case 1:
            g = shift ? Gesture::pan : Gesture::rotate;
            break;
        case 2:
            g = shift ? Gesture::fit : Gesture::zoom;
            break;
        case 3:
            g = shift ? Gesture::recentre : Gesture::menu;
            break;
        default:
            break;
        }
    }
    // Motion is worked out from these values, saved at the press, so rounding does not add up
    // during a drag.
    switch (g) {
    case Gesture::rotate:
        m.dir = _cam_dir;
        m.up = _cam_up;
        m.clip_to_world = clip_to_world();
        break;
    case Gesture::pan:
        m.center = _cam_center;
        m.clip_to_world = clip_to_world();
        break;
    case Gesture::zoom:
        m.dist = _cam_dist;
        break;
    default:
        break;
    }
    m.mode = g;
    m.button = button;
    m.press_cnt = 1;
    m.x0 = x;
    m.y0 = y;
}

void Session::mouse_motion(_MainWindow* win, double x, double y)
{
    auto& m = _mouse;
    const double w = std::max(_w, 1), h = std::max(_h, 1);
    switch (m.mode) {
    case Gesture::rotate: {
        // Pixels become clip coordinates from -1 to 1, with y flipped because rows count
        // downwards: x = 200 of 800 gives -0.5. Both points lie on the near plane and, seen from
        // the centre, give the two directions to turn between.
        vec3 a0 = normalized(unproject(m.clip_to_world, 2 * m.x0 / w - 1, 1 - 2 * m.y0 / h, -1));
        vec3 a1 = normalized(unproject(m.clip_to_world, 2 * x / w - 1, 1 - 2 * y / h, -1));
        // Rounding can push the product of two unit vectors just past 1, where acos gives NaN.
        double theta = std::acos(std::clamp(dot(a0, a1), -1.0, 1.0));
        vec3 n = cross(a0, a1);
        // With hardly any motion the cross product is too close to zero to normalise. The angle is
        // then tiny, so the axis chosen barely matters.
        if (dot(n, n) < 0.0000001)
            n[0] += 0.001;
        n = normalized(n);
        // Rodrigues: the rotation by -theta about n.
        const double c = std::cos(-theta), s = std::sin(-theta), t = 1 - c;
        const std::array<double, 9> rot{
            t * n[0] * n[0] + c,        t * n[0] * n[1] - s * n[2], t * n[0] * n[2] + s * n[1],
            t * n[0] * n[1] + s * n[2], t * n[1] * n[1] + c,        t * n[1] * n[2] - s * n[0],
            t * n[0] * n[2] - s * n[1], t * n[1] * n[2] + s * n[0], t * n[2] * n[2] + c};
        _cam_up = normalized(mul3(rot, m.up));
        _cam_dir = normalized(mul3(rot, m.dir));
        break;
    }
    case Gesture::pan: {
        // Clip (0, 0, 0) is the centre itself, so a clip difference unprojects straight to a world
        // offset. Dragging 80 of 800 pixels right at distance 10 moves the centre 2 units left,
        // and the scene follows the pointer.
        vec3 d = unproject(m.clip_to_world, 2 * (m.x0 - x) / w, 2 * (y - m.y0) / h, 0);
        for (int i = 0; i < 3; i++)
            _cam_center[i] = m.center[i] + d[i];
        break;
    }
    case Gesture::zoom:
        // Dragging down 100 pixels multiplies the starting distance by e, about 2.72; dragging up
        // divides it.
        _cam_dist = std::max(_min_dist, m.dist * std::exp(0.01 * (y - m.y0)));
        break;
    default:
        return;
    }
    view_changed(win);
}

void Session::mouse_release(_MainWindow* win, int button, double x, double y)
{
    auto& m = _mouse;
    // A release that no counted press precedes (a context-menu press is not counted) is
    // ignored, so the count never drops below zero and a gesture cannot be wedged.
    if (m.mode == Gesture::idle || m.press_cnt <= 0)
        return;
    m.press_cnt--;
    if (m.mode == Gesture::wait) {
        if (m.press_cnt == 0)
            m.mode = Gesture::idle;
        return;
    }
    if (button != m.button) {
        if (m.press_cnt > 0)
            return;
        // The gesture's own button went unseen: the gesture ends without its click.
        m.mode = Gesture::idle;
        return;
    }
    const double dx = x - m.x0, dy = y - m.y0;
    // Less than 3 pixels of travel makes a click: (2, 2) gives 8 and counts, (3, 0) gives 9 and
    // was a drag.
    if (dx * dx + dy * dy < 9) {
        switch (m.mode) {
        case Gesture::menu:
            print("show menu");
            break;
        case Gesture::recentre: {
            const double w = std::max(_w, 1), h = std::max(_h, 1);
            mat4 cw = mat_mul(to_double(_mViewInv), to_double(_mProjInv));
            vec3 p = unproject(cw, 2 * x / w - 1, 1 - 2 * y / h, 0);
            for (int i = 0; i < 3; i++)
                _cam_center[i] += p[i];
            view_changed(win);
            break;
        }
        case Gesture::rotate:
        case Gesture::pan: {
            // All ones stands for no node and is passed to show_node_info as -1. A pan click that
            // hits a node also centres the view on it.
            std::uint64_t node = ~std::uint64_t{0};
            if (win)
                node = pick(win->canvas, static_cast<int>(x), static_cast<int>(y));
            if (win)
                show_node_info(win, node == ~std::uint64_t{0} ? -1 : std::int64_t(node));
            if (m.mode == Gesture::pan && node != ~std::uint64_t{0}) {
                _cam_center = _nodes.at(node).pos;
                view_changed(win);
            }
            break;
        }
        case Gesture::fit:
            _cam_dist = std::max(_min_dist, fit_factor * _extent[0]);
            view_changed(win);
            break;
        default:
            break;
        }
    }
    // Other counted buttons must come up before a new gesture can start.
    m.mode = m.press_cnt > 0 ? Gesture::wait : Gesture::idle;
}

} // namespace vorn::show
