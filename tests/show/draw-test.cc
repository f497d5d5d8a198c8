// The renderer in-process: reconstructions drawn where the initial view puts them, the
// screenshot read-back of the same frame, picking, and the padded targets.
#include "gl-fixture.hh"
#include "vorn/nrrd-output.hh"

#include <future>
#include <limits>
#include <sstream>

namespace {

using vorn::show::test::capture;
using vorn::show::test::GlWindowTest;
using vorn::show::test::rgb;

// Straight links in the plane y = 0: 1 (0,0,0) - 2 (0,0,100) - 3 (60,0,100), type 1 (red).
const char* const base_swc = "1 1 0 0 0 1 -1\n2 1 0 0 100 1 1\n3 1 60 0 100 1 2\n#Vorn!1@root\n";
const std::array<double, 3> center{30, 0, 50};

enum class hue { red, green, grey, black };

bool is_hue(rgb v, hue h)
{
    switch (h) {
    case hue::red:
        return v.r >= 150 && v.g <= 40 && v.b <= 40;
    case hue::green:
        return v.g >= 150 && v.r <= 40 && v.b <= 40;
    case hue::grey:
        return v.r >= 70 && v.r <= 140 && std::abs(v.r - v.g) <= 2 && std::abs(v.r - v.b) <= 2;
    case hue::black:
        return v == rgb{0, 0, 0};
    }
    return false;
}

// Whether a pixel of the 3 x 3 block around a point has the hue (black: all of them). Shading
// darkens a capsule towards its rim, so a bound, not a value, is checked.
::testing::AssertionResult has_hue(const capture& c, std::array<double, 2> p, hue h)
{
    const int x = static_cast<int>(p[0]), y = static_cast<int>(p[1]);
    int hits = 0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
            hits += is_hue(c.at(x + dx, y + dy), h);
    if (h == hue::black ? hits == 9 : hits > 0)
        return ::testing::AssertionSuccess();
    rgb v = c.at(x, y);
    return ::testing::AssertionFailure()
           << "at " << x << "," << y << ": " << v.r << " " << v.g << " " << v.b;
}

class DrawTest : public GlWindowTest {
protected:
    // A screenshot of the next frame, through the renderer's request.
    vorn::show::Surface screenshot(bool raw = false)
    {
        session->_shot_req.pending = true;
        session->_shot_req.raw = raw;
        auto fut = session->_shot_req.promise.get_future();
        frame();
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        return fut.get();
    }
    // The 30-bit read-back agrees with the window capture to 8-bit rounding everywhere.
    void expect_same_frame(const capture& c, const vorn::show::Surface& s)
    {
        ASSERT_EQ(s.width, session->_w);
        ASSERT_EQ(s.height, session->_h);
        int bad = 0;
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++) {
                std::uint32_t v = s.pixel(x, s.height - 1 - y);
                auto to8 = [](std::uint32_t c10) {
                    return static_cast<int>(std::lround((c10 & 0x3FF) * 255.0 / 1023));
                };
                rgb want = c.at(x, y);
                rgb got{to8(v >> 20), to8(v >> 10), to8(v)};
                if (std::abs(got.r - want.r) > 1 || std::abs(got.g - want.g) > 1 ||
                    std::abs(got.b - want.b) > 1)
                    if (bad++ < 5)
                        ADD_FAILURE()
                            << x << "," << y << ": " << got.r << " " << got.g << " " << got.b
                            << " vs " << want.r << " " << want.g << " " << want.b;
            }
        EXPECT_EQ(bad, 0);
    }
};

TEST_F(DrawTest, ResultModeAtTheInitialView)
{
    auto a = dir.write("a.swc", base_swc);
    open({.swc_files = {a}});
    ASSERT_EQ(session->_center, center);
    ASSERT_EQ(session->_extent[0], 100);
    capture c = shoot("show-draw-result");
    // The root's disc, a link across and one up the view, black between and around them.
    EXPECT_TRUE(has_hue(c, project({0, 0, 0}, center, 100), hue::red));
    EXPECT_TRUE(has_hue(c, project({0, 0, 50}, center, 100), hue::red));
    EXPECT_TRUE(has_hue(c, project({30, 0, 100}, center, 100), hue::red));
    EXPECT_TRUE(has_hue(c, project({30, 0, 50}, center, 100), hue::black));
    EXPECT_TRUE(has_hue(c, project({60, 0, 0}, center, 100), hue::black));
    EXPECT_TRUE(has_hue(c, {5, 5}, hue::black));
    expect_same_frame(c, screenshot());

    // Hidden, the reconstruction leaves the canvas black.
    session->set_hide_graph(win, true);
    capture hidden = shoot("show-draw-hidden");
    EXPECT_TRUE(has_hue(hidden, project({0, 0, 50}, center, 100), hue::black));

    // A palette index past the eighth entry (as a preparation gives the ninth colour) is grey.
    session->set_hide_graph(win, false);
    for (auto& p : session->_data.points)
        p.misc = (p.misc & 0xFFFF0000u) | 0xFFFFu;
    session->_data_changed = true;
    capture grey = shoot("show-draw-grey");
    EXPECT_TRUE(has_hue(grey, project({0, 0, 50}, center, 100), hue::grey));
    EXPECT_TRUE(has_hue(grey, project({0, 0, 0}, center, 100), hue::grey));
}

TEST_F(DrawTest, DifferenceModeColoursEachState)
{
    // Shown: the base plus 4 (60,0,50), added; compared: the base plus 5 (60,0,0), deleted.
    auto a = dir.write("a.swc", std::string(base_swc) + "4 1 60 0 50 1 3\n");
    auto b = dir.write("b.swc", std::string(base_swc) + "5 1 60 0 0 1 1\n");
    open({.swc_files = {a}, .diff_files = {b}});
    ASSERT_EQ(session->_mode, "difference");
    ASSERT_EQ(session->_center, center);
    capture c = shoot("show-draw-difference");
    EXPECT_TRUE(has_hue(c, project({0, 0, 50}, center, 100), hue::grey)) << "equal link";
    EXPECT_TRUE(has_hue(c, project({60, 0, 75}, center, 100), hue::green)) << "added link";
    EXPECT_TRUE(has_hue(c, project({60, 0, 50}, center, 100), hue::green)) << "added node";
    EXPECT_TRUE(has_hue(c, project({30, 0, 0}, center, 100), hue::red)) << "deleted link";
    EXPECT_TRUE(has_hue(c, project({30, 0, 50}, center, 100), hue::black));
    expect_same_frame(c, screenshot());

    // A raw shot at twice the scale is twice the logical size; the canvas keeps its own.
    session->_shot_scale = 2;
    auto raw = screenshot(true);
    EXPECT_EQ(raw.width, 2 * session->_w);
    EXPECT_EQ(raw.height, 2 * session->_h);
}

TEST_F(DrawTest, ScreenshotsAtARequestedSizeAndTheirFailure)
{
    auto a = dir.write("a.swc", base_swc);
    open({.swc_files = {a}});
    const int w = session->_w, h = session->_h, pw = session->_pw;
    session->_shot_size = {400, 300};
    auto s = screenshot();
    EXPECT_EQ(s.width, 400);
    EXPECT_EQ(s.height, 300);
    // Afterwards the canvas, its targets and the camera have their own size again.
    EXPECT_EQ(session->_w, w);
    EXPECT_EQ(session->_h, h);
    EXPECT_EQ(session->_pw, pw);
    EXPECT_FLOAT_EQ(session->_thickness, static_cast<float>(session->_cam_dist / w));
    GLint vp[4] = {};
    gtk_gl_area_make_current(win->canvas);
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], w);
    EXPECT_EQ(vp[3], h);
    session->_shot_size = {0, 0};
    EXPECT_EQ(screenshot().width, w) << "a second shot reuses the targets";

    // Targets far beyond the driver's limits: the request's promise gets the failure, which
    // also becomes the canvas's error; nothing is left waiting.
    session->_shot_scale = 1000;
    session->_shot_made = false;
    session->_shot_req.pending = true;
    auto fut = session->_shot_req.promise.get_future();
    gtk_gl_area_queue_render(win->canvas);
    ASSERT_TRUE(loop_until(
        [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_THROW(fut.get(), std::runtime_error);
    ASSERT_NE(gtk_gl_area_get_error(win->canvas), nullptr);
    EXPECT_FALSE(session->_shot_req.pending);
}

} // namespace

namespace {

constexpr std::uint64_t none = ~std::uint64_t{0};

TEST_F(DrawTest, PickingNodesAndLinks)
{
    auto a = dir.write("a.swc", base_swc);
    open({.swc_files = {a}});
    frame();
    auto at = [&](std::array<double, 2> p) {
        return session->pick(win->canvas, static_cast<int>(std::lround(p[0])),
                             static_cast<int>(std::lround(p[1])));
    };
    EXPECT_EQ(at(project({0, 0, 0}, center, 100)), 1u) << "the root's disc";

    // The strip through 1 - 2: a point before the segment's middle gives its first node, one
    // at or past it (8/16) the second. Its middle (z = 50) lies exactly on pixel column w/2.
    ASSERT_EQ(session->_w % 2, 0);
    const auto& d = session->_data;
    std::size_t first = d.points.size();
    for (std::size_t i = d.nverts; i + 1 < d.points.size(); i++)
        if ((d.ids[i] == 1 && d.ids[i + 1] == 2) || (d.ids[i] == 2 && d.ids[i + 1] == 1))
            first = i;
    ASSERT_NE(first, d.points.size());
    const int mid = session->_w / 2;
    const int row = static_cast<int>(project({0, 0, 50}, center, 100)[1]);
    // Screen x grows with z: the segment's end with the smaller z is on the left.
    const bool first_left = d.points[first].pos[2] < d.points[first + 1].pos[2];
    const std::uint64_t left = first_left ? d.ids[first] : d.ids[first + 1];
    const std::uint64_t right = first_left ? d.ids[first + 1] : d.ids[first];
    EXPECT_EQ(session->pick(win->canvas, first_left ? mid - 1 : mid + 1, row), d.ids[first]);
    EXPECT_EQ(session->pick(win->canvas, first_left ? mid + 1 : mid - 1, row), d.ids[first + 1]);
    EXPECT_EQ(session->pick(win->canvas, mid - 30, row), left);
    EXPECT_EQ(session->pick(win->canvas, mid + 30, row), right);

    // Near the border, on empty canvas and with the reconstruction hidden: none.
    const int w = session->_w, h = session->_h;
    for (auto [x, y] : std::vector<std::pair<int, int>>{
             {4, h / 2}, {w / 2, 4}, {w - 5, h / 2}, {w / 2, h - 5}, {w / 2, h / 2}})
        EXPECT_EQ(session->pick(win->canvas, x, y), none) << x << "," << y;
    session->_hide_graph = true;
    EXPECT_EQ(at(project({0, 0, 0}, center, 100)), none);
}

TEST_F(DrawTest, TargetsKeepTheirPaddingBand)
{
    auto a = dir.write("a.swc", base_swc);
    open({.swc_files = {a}});
    gtk_gl_area_make_current(win->canvas);
    const int W = session->_w, H = session->_h;
    const int pw = session->_pw, ph = session->_ph;
    EXPECT_EQ(pw, (W + 64) / 16 * 16);
    EXPECT_GE(pw - W, 49);
    EXPECT_LE(pw - W, 64);
    const GLuint tex = session->_edges.color;
    auto width_of = [&](GLuint t) {
        GLint v = 0;
        glBindTexture(GL_TEXTURE_2D, t);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &v);
        return v;
    };
    const int grow = pw - W; // growing by this much still fits
    ASSERT_GE(grow, 48);
    session->resize_targets(W + 48, H + 48);
    EXPECT_EQ(session->_pw, pw);
    EXPECT_EQ(session->_ph, ph);
    EXPECT_EQ(width_of(tex), pw);
    session->resize_targets(pw + 1 - 128 - 1, H); // shrunk to the band's lower end
    EXPECT_EQ(session->_pw, pw);
    session->resize_targets(pw + 1, H);
    EXPECT_EQ(session->_pw, (pw + 1 + 64) / 16 * 16) << "outside the band: new targets";
    EXPECT_EQ(width_of(session->_edges.color), session->_pw);
    EXPECT_EQ(width_of(session->_opaque.color), session->_pw);
    session->resize_targets(W, H);
    EXPECT_EQ(session->_w, W);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The session's mouse functions from the press to the release; the canvas is realized, so a
// click selects through picking.
TEST_F(DrawTest, ViewControlGestures)
{
    auto a = dir.write("a.swc", base_swc);
    open({.swc_files = {a}});
    frame();
    auto& s = *session;
    const double r0 = std::sqrt(3.0) / 2 * 100;
    ASSERT_DOUBLE_EQ(s._cam_dist, r0);
    const double px = 2 * r0 / s._w; // world units per logical pixel
    const auto root = project({0, 0, 0}, center, 100);
    auto shown = [&] { return gtk_widget_get_visible(GTK_WIDGET(win->node_info)); };
    auto reset = [&] {
        s.set_initial_view();
        s._mouse = {};
        s.show_node_info(win, -1);
    };
    auto click = [&](int button, std::array<double, 2> p, bool shift, bool control,
                     double move = 0) {
        s.mouse_press(button, p[0], p[1], shift, control, true);
        if (move != 0)
            s.mouse_motion(win, p[0] + move, p[1]);
        s.mouse_release(win, button, p[0] + move, p[1]);
    };

    // Left: a click (under 3 px) selects, a drag of 3 px rotates and selects nothing.
    reset();
    click(1, root, false, false, 2);
    EXPECT_TRUE(shown());
    EXPECT_NE(std::string(gtk_label_get_text(win->node_info)).find("@1"), std::string::npos);
    reset();
    click(1, root, false, false, 3);
    EXPECT_FALSE(shown());
    EXPECT_NE(s._cam_dir, (vorn::show::vec3{0, 1, 0}));
    EXPECT_NEAR(s._cam_dir[0] * s._cam_up[0] + s._cam_dir[1] * s._cam_up[1] +
                    s._cam_dir[2] * s._cam_up[2],
                0, 1e-9);
    EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::idle);

    // Shift+left: a click centres on the node, a drag pans with the pointer.
    reset();
    click(1, root, true, false);
    EXPECT_EQ(s._cam_center, (vorn::show::vec3{0, 0, 0}));
    reset();
    click(1, {100, 100}, true, false, 10);
    EXPECT_NEAR(s._cam_center[2], center[2] - 10 * px, 1e-6) << "the scene follows the pointer";
    EXPECT_NEAR(s._cam_center[0], center[0], 1e-6);

    // Middle: dragging down 100 px multiplies the distance by e; Shift+middle fits again.
    reset();
    s.mouse_press(2, 50, 50, false, false, true);
    s.mouse_motion(win, 50, 150);
    s.mouse_release(win, 2, 50, 150);
    EXPECT_NEAR(s._cam_dist, r0 * std::exp(1.0), 1e-9);
    click(2, {50, 50}, true, false);
    EXPECT_DOUBLE_EQ(s._cam_dist, r0);
    // Dragging far up stops at the minimum distance.
    s.mouse_press(2, 50, 400, false, false, true);
    s.mouse_motion(win, 50, -5000);
    s.mouse_release(win, 2, 50, -5000);
    EXPECT_DOUBLE_EQ(s._cam_dist, s._min_dist);
    EXPECT_DOUBLE_EQ(s._min_dist, 50 * s._extent[1]);

    // Shift+right re-centres on the point under the pointer; a plain right click changes nothing.
    reset();
    click(3, {s._w / 2.0 + 32, s._h / 2.0}, true, false);
    EXPECT_NEAR(s._cam_center[2], center[2] + 32 * px, 1e-6);
    reset();
    click(3, root, false, false);
    EXPECT_EQ(s._cam_center, center);
    EXPECT_FALSE(shown());

    // Control with any button waits for all buttons and does nothing.
    for (int b : {1, 2, 3}) {
        reset();
        s.mouse_press(b, root[0], root[1], false, true, true);
        EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::wait);
        s.mouse_motion(win, root[0], root[1] + 50);
        s.mouse_release(win, b, root[0], root[1]);
        EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::idle);
        EXPECT_FALSE(shown());
        EXPECT_DOUBLE_EQ(s._cam_dist, r0);
    }

    // A second button during a drag: releasing the first ends the drag and waits for the
    // second; releasing that one returns to idle.
    reset();
    s.mouse_press(2, 50, 50, false, false, true);
    s.mouse_motion(win, 50, 60);
    s.mouse_press(1, 70, 70, false, false, true);
    EXPECT_EQ(s._mouse.press_cnt, 2);
    s.mouse_release(win, 2, 50, 60);
    EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::wait);
    s.mouse_motion(win, 50, 300);
    EXPECT_NEAR(s._cam_dist, r0 * std::exp(0.1), 1e-9) << "the wait ignores motion";
    s.mouse_release(win, 1, 70, 70);
    EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::idle);

    // A release without a counted press (a context-menu press is not counted) is ignored and
    // cannot wedge the gesture; the count never goes below 0.
    reset();
    s.mouse_release(win, 3, 10, 10);
    EXPECT_EQ(s._mouse.press_cnt, 0);
    s.mouse_press(1, 50, 50, false, false, true);
    s.mouse_release(win, 3, 50, 50);
    s.mouse_release(win, 1, 50, 50);
    EXPECT_EQ(s._mouse.press_cnt, 0);
    EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::idle);
    click(2, {50, 50}, false, false, 0);
    s.mouse_press(2, 50, 50, false, false, true);
    EXPECT_EQ(s._mouse.mode, vorn::show::Gesture::zoom) << "a new gesture starts";
    s.mouse_release(win, 2, 50, 50);

    // One wheel step up then one down restores the distance.
    reset();
    GdkEventScroll ev{};
    ev.type = GDK_SCROLL;
    ev.direction = GDK_SCROLL_UP;
    EXPECT_TRUE(s.scroll(win, &ev));
    EXPECT_LT(s._cam_dist, r0);
    ev.direction = GDK_SCROLL_DOWN;
    EXPECT_TRUE(s.scroll(win, &ev));
    EXPECT_NEAR(s._cam_dist, r0, 1e-12 * r0);
    ev.direction = GDK_SCROLL_LEFT;
    EXPECT_FALSE(s.scroll(win, &ev));
}

} // namespace

namespace {

// A UV sphere of radius rad around c, each vertex with its outward normal (the i-th normal
// belongs to the i-th vertex).
std::string sphere_obj(std::array<double, 3> c, double rad, int nlat = 48, int nlon = 96)
{
    std::string v, vn, f;
    char buf[160];
    for (int i = 0; i <= nlat; i++) {
        const double th = M_PI * i / nlat;
        for (int j = 0; j < nlon; j++) {
            const double ph = 2 * M_PI * j / nlon;
            const double n[3] = {std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph),
                                 std::cos(th)};
            std::snprintf(buf, sizeof buf, "v %.6f %.6f %.6f\n", c[0] + rad * n[0],
                          c[1] + rad * n[1], c[2] + rad * n[2]);
            v += buf;
            std::snprintf(buf, sizeof buf, "vn %.6f %.6f %.6f\n", n[0], n[1], n[2]);
            vn += buf;
        }
    }
    auto at = [&](int i, int j) { return i * nlon + (j % nlon) + 1; };
    for (int i = 0; i < nlat; i++)
        for (int j = 0; j < nlon; j++) {
            std::snprintf(buf, sizeof buf, "f %d %d %d\nf %d %d %d\n", at(i, j), at(i + 1, j),
                          at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1));
            f += buf;
        }
    return v + vn + f;
}

TEST_F(DrawTest, MeshSilhouetteBehindALink)
{
    // The base reconstruction and a link at y = 40, nearer to the eye than the sphere, which
    // sits at (30, 0, 50) with radius 25.
    auto a = dir.write("a.swc", std::string(base_swc) + "4 1 45 40 20 1 -1\n5 1 45 40 80 1 4\n");
    auto m = dir.write("sphere.obj", sphere_obj({30, 0, 50}, 25));
    open({.swc_files = {a}, .mesh_file = m});
    ASSERT_TRUE(loop_until([&] { return !session->_meshes.empty(); }));
    const auto c = session->_center;
    ASSERT_EQ(session->_extent[0], 100);
    capture shot = shoot("show-draw-mesh");
    EXPECT_TRUE(session->_meshes[0].vertices.empty()) << "uploaded and released";
    // Facing the viewer the surface is nearly transparent; at its rim it is opaque grey.
    EXPECT_TRUE(has_hue(shot, project({30, 0, 50}, c, 100), hue::black));
    EXPECT_TRUE(has_hue(shot, project({30, 0, 50 + 24.6}, c, 100), hue::grey));
    EXPECT_TRUE(has_hue(shot, project({30, 0, 50 - 24.6}, c, 100), hue::grey));
    // The link in front keeps its colour, over the middle and over the rim.
    EXPECT_TRUE(has_hue(shot, project({45, 40, 50}, c, 100), hue::red));
    EXPECT_TRUE(has_hue(shot, project({45, 40, 50 + 19.5}, c, 100), hue::red));
    EXPECT_TRUE(has_hue(shot, project({0, 0, 50}, c, 100), hue::red)) << "beside the sphere";
}

// An image cube: dark voxels (10) with a ball of value `ball` (of the type's full range: 0.5)
// at voxel (20, 32, 44), radius 6; width w along x.
template <class T>
std::filesystem::path write_cube(const vorn::test::temp_dir& dir, vorn::cube_type type,
                                 std::uint32_t w, std::array<double, 3> ctr, const char* name)
{
    vorn::cube cube(type, {w, 64, 64});
    auto v = cube.view();
    const T ball = static_cast<T>(std::numeric_limits<T>::max() / 2 + 1);
    for (std::uint32_t z = 0; z < 64; z++)
        for (std::uint32_t y = 0; y < 64; y++) {
            T* row = reinterpret_cast<T*>(v.data() + z * v.zstride() + y * v.ystride());
            for (std::uint32_t x = 0; x < w; x++) {
                double d2 = (x - ctr[0]) * (x - ctr[0]) + (y - ctr[1]) * (y - ctr[1]) +
                            (z - ctr[2]) * (z - ctr[2]);
                row[x] = d2 <= 36 ? ball : T(10);
            }
        }
    std::ostringstream out;
    vorn::nrrd_output(out, false).finish(cube);
    return dir.write(name, out.str());
}

class CubeTest : public DrawTest {
protected:
    // Opens the window on the corners of a 64³ box with the cube and loads it with "r".
    void open_cube(const std::filesystem::path& cube)
    {
        auto a = dir.write("box.swc", "1 1 0 0 0 1 -1\n2 1 64 64 64 1 -1\n");
        gchar* uri = g_filename_to_uri(cube.c_str(), nullptr, nullptr);
        std::string url = uri;
        g_free(uri);
        open({.swc_files = {a}, .image_url = url});
        GAction* load = g_action_map_lookup_action(G_ACTION_MAP(win), "load-image");
        ASSERT_TRUE(loop_until([&] { return g_action_get_enabled(load); }));
        EXPECT_EQ(session->_chan, 1u);
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(0)));
        ASSERT_TRUE(loop_until([&] { return bool(session->_global_cube); }));
    }
    // The brightness (red) of the brightest pixel near the world point.
    int level(const capture& c, std::array<double, 3> p)
    {
        auto q = project(p, {32, 32, 32}, 64);
        int best = 0;
        for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++)
                best = std::max(best, c.at(int(q[0]) + dx, int(q[1]) + dy).r);
        return best;
    }
};

TEST_F(CubeTest, MaximumIntensityProjectionOfEightAndSixteenBits)
{
    for (auto type : {vorn::cube_type::u8, vorn::cube_type::u16}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto f = type == vorn::cube_type::u8
                     ? write_cube<std::uint8_t>(dir, type, 64, {20, 32, 44}, "c8.nrrd")
                     : write_cube<std::uint16_t>(dir, type, 64, {20, 32, 44}, "c16.nrrd");
        open_cube(f);
        // The view looks along -y: the ball shows at (x 20, z 44) whatever its depth.
        capture c = shoot(type == vorn::cube_type::u8 ? "show-draw-mip8" : "show-draw-mip16");
        const int ball = level(c, {20, 32, 44});
        EXPECT_GE(ball, 50);
        EXPECT_LE(ball, 80) << "the window 0..1 maps 0.5 to half intensity";
        EXPECT_LE(level(c, {44, 32, 20}), 2) << "dark voxels";
        EXPECT_LE(level(c, {20, 32, 56}), 2) << "beside the ball";

        // The upper bound at 0.5 saturates the ball; a lower bound above it hides it.
        gtk_range_set_value(GTK_RANGE(win->xfunc_max), 0.49);
        EXPECT_GE(level(shoot("show-draw-mip-max"), {20, 32, 44}), 250);
        gtk_range_set_value(GTK_RANGE(win->xfunc_min), 0.6);
        gtk_range_set_value(GTK_RANGE(win->xfunc_max), 1);
        EXPECT_EQ(level(shoot("show-draw-mip-min"), {20, 32, 44}), 0);
        gtk_widget_destroy(GTK_WIDGET(win));
        win = nullptr;
        drain();
    }
}

TEST_F(CubeTest, ANarrowCubeLinesUpAndThirtyTwoBitsAreNotUploaded)
{
    // 13 voxels wide: rows padded to 16; the ball at x = 6 must show at x = 6 (a texture
    // narrower than the rows would shear it across the view).
    auto f = write_cube<std::uint8_t>(dir, vorn::cube_type::u8, 13, {6, 32, 30}, "n.nrrd");
    open_cube(f);
    capture c = shoot("show-draw-mip13");
    EXPECT_GE(level(c, {6, 32, 30}), 50);
    EXPECT_LE(level(c, {6, 32, 42}), 2);

    gtk_gl_area_make_current(win->canvas);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_3D, session->_tex3d);
    GLint w = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &w);
    EXPECT_EQ(w, 16) << "texture width = row stride";
    vorn::cube big(vorn::cube_type::u32, {8, 8, 8});
    EXPECT_FALSE(vorn::show::Session::upload_cube(big));
    glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &w);
    EXPECT_EQ(w, 16) << "the texture is left as it was";
    glActiveTexture(GL_TEXTURE0);
}

} // namespace
