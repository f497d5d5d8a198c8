// The proofreading canvas's mouse side: picking a position from the id, position and volume
// images, triangulating a point from two clicks, the rubber band and its selection, and the
// rotation of a drag.
#include "proofread/canvas/canvas-priv.hh"

#include <QOpenGLContext>
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace vorn::proofread {

namespace {

// Makes the canvas's context current for a read-back and releases it afterwards.
struct CurrentContext {
    // Guards must not be nested on one canvas: the inner destructor would release the context
    // while the outer scope still needs it.
    explicit CurrentContext(Canvas& c) : canvas(c) { canvas.makeCurrent(); }
    ~CurrentContext() { canvas.doneCurrent(); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;
    Canvas& canvas;
};

QVector3D map(const QMatrix4x4& m, float x, float y, float z)
{
    return m.map(QVector3D(x, y, z)); // with the perspective division
}

// Solves a x + b y + c z = r (the columns a, b, c); false when the system is singular.
bool solve3(const QVector3D& a, const QVector3D& b, const QVector3D& c, const QVector3D& r,
            QVector3D& out)
{
    // Cramer's rule: the determinant is the triple product of the columns, and each unknown
    // replaces its own column by r.
    const double det = QVector3D::dotProduct(a, QVector3D::crossProduct(b, c));
    if (std::abs(det) < 1e-12)
        return false;
    out = QVector3D(float(QVector3D::dotProduct(r, QVector3D::crossProduct(b, c)) / det),
                    float(QVector3D::dotProduct(a, QVector3D::crossProduct(r, c)) / det),
                    float(QVector3D::dotProduct(a, QVector3D::crossProduct(b, r)) / det));
    return true;
}

} // namespace

// Accepts the two points in either order and converts them to render pixels, clamped to the image:
// scale factor 1 with x values 101 and 40 gives x0 = 20 and x1 = 50. A band entirely outside the
// image comes out with its end before its start, which select_rect rejects.
std::array<int, 4> Canvas::PRIV::band_rect(int px, int py, int cx, int cy) const
{
    const int k = canvas->_scale_factor + 1;
    return {std::max(0, std::min(px, cx) / k), std::min(sizes.render_w - 1, std::max(px, cx) / k),
            std::max(0, std::min(py, cy) / k), std::min(sizes.render_h - 1, std::max(py, cy) / k)};
}

// Unprojected points are offsets from the current position, so that position is added back here,
// in double precision, before converting to integer coordinates.
node_attr Canvas::PRIV::make_point(const QVector3D& offset) const
{
    const auto& c = canvas->_current;
    node_attr a;
    a.ipos = {node_attr::double_to_ipos(node_attr::ipos_to_double(c.x) + offset.x()),
              node_attr::double_to_ipos(node_attr::ipos_to_double(c.y) + offset.y()),
              node_attr::double_to_ipos(node_attr::ipos_to_double(c.z) + offset.z())};
    return a;
}

// Tries the sources in a fixed order: the slice plane in slice mode, then the nearest edge or
// vertex, then a second ray crossing the stored one, then the brightest volume pixel. Returns
// false when none gives a position; the click is then kept as a ray for the next one.
bool Canvas::PRIV::pick(int x, int y, Position& out)
{
    const int s = canvas->_scale_factor;
    const int a = x / (s + 1), b = y / (s + 1);
    const int w = sizes.render_w, h = sizes.render_h;
    // The search radius is 5 render pixels, more on dense displays: ratio 3 with scale factor 1
    // gives 7.
    const int r = ratio > s + 1 ? int(ratio * 5 / (s + 1)) : 5;
    // Takes the centre of the pixel in the range -1 to 1. Mouse rows count from the top and GL
    // rows from the bottom, hence the sign change for y.
    const float nx = float((2.0 * a + 1) / w - 1), ny = float(1 - (2.0 * b + 1) / h);
    const QMatrix4x4 inv = (proj * view).inverted();
    auto point_result = [&](const QVector3D& p) {
        const node_attr at = make_point(p);
        out = Position{0, 0, at.ipos[0], at.ipos[1], at.ipos[2], 1};
    };
    // In slice mode the click meets the displayed plane at one point, so no image is read and no
    // context is needed.
    if (canvas->_slice_mode) {
        const double total = std::max<std::uint32_t>(canvas->_total_slices, 1);
        point_result(map(inv, nx, ny, float(-slice_pos / total)));
        return true;
    }

    CurrentContext current(*canvas);
    bool found = false;
    const int gy = h - 1 - b; // rows from the bottom
    // The whole square must lie inside the image. Closer to the border both image searches are
    // skipped and only the rays remain.
    if (a - r >= 0 && b - r >= 0 && a + r < w && b + r < h) {
        const int n = 2 * r + 1;
        read_ids.assign(std::size_t(n * n), 0);
        read_pos.assign(std::size_t(n * n), 0);
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_edges.fbo);
        f.glReadBuffer(GL_COLOR_ATTACHMENT0);
        f.glReadPixels(a - r, gy - r, n, n, GL_RED_INTEGER, GL_UNSIGNED_INT, read_ids.data());
        f.glReadBuffer(GL_COLOR_ATTACHMENT1);
        f.glReadPixels(a - r, gy - r, n, n, GL_RED_INTEGER, GL_UNSIGNED_INT, read_pos.data());
        gl_checked(f);
        // The nearest id within the radius whose edge or vertex the model still holds.
        struct Hit {
            int d2;
            std::size_t at;
        };
        std::vector<Hit> hits;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const int d2 = (i - r) * (i - r) + (j - r) * (j - r);
                const auto at = std::size_t(i * n + j);
                if (read_ids[at] != 0 && d2 <= r * r)
                    hits.push_back({d2, at});
            }
        // Hits at equal distance keep their scan order, so the same image always gives the same
        // choice.
        std::stable_sort(hits.begin(), hits.end(),
                         [](const Hit& p, const Hit& q) { return p.d2 < q.d2; });
        if (!hits.empty()) {
            const edge_model& m = *canvas->_model;
            edge_model::reader lock(*canvas->_model);
            for (const Hit& hit : hits) {
                const std::uint32_t id = read_ids[hit.at], pos = read_pos[hit.at];
                // The image may be older than the model, so a hit that no longer exists gives way
                // to the next nearest one.
                if (id == 1 ? !m._vertices.contains(pos) : !m._edges.contains(id - 1))
                    continue;
                // For a vertex the position image holds the vertex id. For an edge it holds a
                // position along the edge, scaled by 8 for the result: 35 becomes 280.
                out =
                    id == 1 ? Position{0, pos, 0, 0, 0, 1} : Position{id - 1, pos * 8, 0, 0, 0, 1};
                return true;
            }
        }
        // The brightest volume pixel near the click (blended over black: red is the intensity).
        const int half = r / 2, k = 2 * half + 1;
        read_ids.assign(std::size_t(k * k), 0);
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_cubes.fbo);
        f.glReadBuffer(GL_COLOR_ATTACHMENT0);
        // Reading a normalised colour as unsigned int stretches it over the full 32-bit range, so
        // even the faintest red is non-zero.
        f.glReadPixels(a - half, gy - half, k, k, GL_RED, GL_UNSIGNED_INT, read_ids.data());
        gl_checked(f);
        const auto best = std::max_element(read_ids.begin(), read_ids.end());
        if (*best != 0) {
            const auto at = int(best - read_ids.begin());
            // Turns the index back into a column and a row: with k = 5, index 13 is column 3 of
            // row 2, one pixel to the right of the click.
            const int px = a - half + at % k, py = gy - half + at / k;
            float depth = 1;
            f.glReadPixels(px, py, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
            gl_checked(f);
            // py already counts from the bottom, so y is not flipped here, and the depth is
            // stretched from 0..1 to -1..1.
            point_result(map(inv, float((2.0 * px + 1) / w - 1), float((2.0 * py + 1) / h - 1),
                             2 * depth - 1));
            // No return yet: if the rays below meet, their point replaces this one.
            found = true;
        }
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }

    // Two clicks along different directions: the point where the rays pass closest.
    const QVector3D near = map(inv, nx, ny, -1), far = map(inv, nx, ny, 1);
    const float t = (near - far).length();
    const QVector3D dir = (near - far) / t;
    const QVector3D u = (ray[0] - ray[1]).normalized();
    const QVector3D g = QVector3D::crossProduct(dir, u);
    QVector3D sol;
    // Solves far + x dir + z g = ray[1] + y u, where g is perpendicular to both rays and takes up
    // the gap between them. The length of g is the sine of their angle, so rays closer than about
    // 5.7 degrees are refused. With no stored ray u is zero, which makes g zero and fails the same
    // test.
    const bool solved = g.length() >= 0.1f && solve3(dir, -u, g, ray[1] - far, sol);
    // x is the distance from the far plane along this click's ray; outside 0 to t the point would
    // lie beyond the visible depth.
    if (!solved || sol.x() < 0 || sol.x() > t) {
        // The current click replaces any earlier ray and is shown as an overlay line, ready to be
        // crossed after the view has been turned.
        ray = {near, far};
        write_overlay(0, ray.data(), 2);
        canvas->_changes0 |= change::overlay;
        canvas->apply_changes();
        return found;
    }
    // The result lies on the newer click's ray, not halfway between the two.
    point_result(far + sol.x() * dir);
    ray = {};
    return true;
}

void Canvas::PRIV::update_rubber_band(int px, int py, int cx, int cy)
{
    const int w = sizes.render_w, h = sizes.render_h;
    const auto [x0, x1, y0, y1] = band_rect(px, py, cx, cy);
    const QMatrix4x4 inv = (proj * view).inverted();
    auto corner = [&](int x, int y) {
        // A depth of 0.99 puts the band just in front of the far plane.
        return map(inv, float((2.0 * x + 1) / w - 1), float(1 - (2.0 * y + 1) / h), 0.99f);
    };
    // The corners run around the rectangle, as the line loop in paint_opaque needs; y1 is the
    // lower edge on the screen.
    const std::array<QVector3D, 4> band{corner(x0, y1), corner(x0, y0), corner(x1, y0),
                                        corner(x1, y1)};
    CurrentContext current(*canvas);
    write_overlay(2, band.data(), 4);
}

// Collects the distinct nodes visible inside the band. When nothing is found it returns false and
// leaves out untouched.
bool Canvas::PRIV::select_rect(int px, int py, int cx, int cy, std::vector<SelectedNode>& out)
{
    const int h = sizes.render_h;
    const auto [x0, x1, y0, y1] = band_rect(px, py, cx, cy);
    if (x1 < x0 || y1 < y0)
        return false;
    const int n = x1 - x0 + 1, rows = y1 - y0 + 1;
    read_ids.assign(std::size_t(n * rows), 0);
    read_pos.assign(std::size_t(n * rows), 0);
    {
        CurrentContext current(*canvas);
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_edges.fbo);
        f.glReadBuffer(GL_COLOR_ATTACHMENT0);
        // The read starts at the lowest row of the band, which is y1 when counted from the top.
        f.glReadPixels(x0, h - 1 - y1, n, rows, GL_RED_INTEGER, GL_UNSIGNED_INT, read_ids.data());
        f.glReadBuffer(GL_COLOR_ATTACHMENT1);
        f.glReadPixels(x0, h - 1 - y1, n, rows, GL_RED_INTEGER, GL_UNSIGNED_INT, read_pos.data());
        f.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl_checked(f);
    }
    const edge_model& m = *canvas->_model;
    edge_model::reader lock(*canvas->_model);
    std::vector<SelectedNode> seeds;
    // A node usually covers many pixels; the set lets it into the selection only once.
    std::unordered_set<std::uint32_t> taken;
    for (std::size_t i = 0; i < read_ids.size(); ++i) {
        const std::uint32_t id = read_ids[i], pos = read_pos[i];
        if (id == 0)
            continue;
        // Ids of edges or vertices that a publication removed since the paint are skipped.
        if (id == 1) {
            const auto v = m._vertices.find(pos);
            if (v != m._vertices.end() && taken.insert(pos).second)
                seeds.push_back({pos, v->second.attr});
            continue;
        }
        const auto e = m._edges.find(id - 1);
        if (e == m._edges.end())
            continue;
        // An edge's position value counts sixteenths of a point, so 35 falls on point 2.
        const std::size_t index = pos / 16;
        // Both lists are checked, because the edge may have become shorter since the image was
        // painted.
        if (index >= e->second.nodes.size() || index >= e->second.points.size())
            continue;
        const std::uint32_t node = e->second.nodes[index];
        if (taken.insert(node).second)
            seeds.push_back({node, e->second.points[index]});
    }
    if (seeds.empty())
        return false;
    out = std::move(seeds);
    return true;
}

// Returns the up and eye vectors for the drag so far. They are computed from the state at the
// press, not from the previous move, so rounding errors do not add up and returning to the start
// restores the view.
std::pair<std::array<double, 3>, std::array<double, 3>> Canvas::PRIV::drag_rotation() const
{
    const double W = std::max(widget_w, 1), H = std::max(widget_h, 1);
    // Both points go through the matrix saved at the press, since the current one already contains
    // part of the rotation.
    auto ray_of = [&](QPoint pt) {
        return map(press_inv, float((2.0 * pt.x() + 1) / W - 1), float(1 - (2.0 * pt.y() + 1) / H),
                   -1)
            .normalized();
    };
    const QVector3D p = ray_of(press), q = ray_of(last);
    const QVector3D axis = QVector3D::crossProduct(p, q);
    QVector3D up = press_up, eye = press_eye;
    // Without movement the rays coincide and define no axis, so the vectors from the press are
    // returned unchanged.
    if (axis.length() > 1e-7f) {
        // Rounding can push the product of two unit vectors slightly past 1, where acos would
        // return NaN.
        const double angle = std::acos(std::clamp(double(QVector3D::dotProduct(p, q)), -1.0, 1.0));
        QMatrix4x4 rot;
        rot.rotate(float(-angle * 180 / M_PI), axis);
        // The camera turns by the negative angle, which makes the scene appear to follow the
        // pointer.
        up = rot.mapVector(press_up);
        eye = rot.mapVector(press_eye);
    }
    return {{double(up.x()), double(up.y()), double(up.z())},
            {double(eye.x()), double(eye.y()), double(eye.z())}};
}

} // namespace vorn::proofread
