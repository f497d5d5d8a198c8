// The editor canvas for real: the widget and a session on Mesa's software OpenGL on a virtual X
// server, a small model and a synthetic cube put into a ready session, frames grabbed and looked at
// pixel by pixel, clicks and drags picked on the GPU. Screenshots are saved for a person.
#include "fix/gl/opengl-functions.hh"
#include "fix/session-impl/canvas-widget.hh"
#include "session-fixture.hh"
#include "vorn-test/screenshot.hh"
#include "vorn/gui/application"

#include <QGuiApplication>
#include <QImage>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace vorn::fix::test {
namespace {

// The window adapter with the real canvas widget in place of the recording one.
class GlAdapter : public RecordingAdapter {
public:
    Canvas* canvas() { return gl_canvas; }
    Canvas* gl_canvas = nullptr;
};
using GlSession = SessionImpl<GlAdapter, OpenGLFunctions>;

constexpr std::int32_t centre_um = 1000;

// A place relative to the view centre (um) in fixed point; bit 16 marks a vertex so that edges
// draw in their group's colour.
node_attr rel(double y, double z, double x = 0, std::uint32_t misc = 0x10000)
{
    return {{node_attr::double_to_ipos(centre_um + x), node_attr::double_to_ipos(centre_um + y),
             node_attr::double_to_ipos(centre_um + z)},
            misc_attr{misc}};
}

// The scene: looking along -x with z up, 0.5 um per render pixel at k = 0 on a 401 x 301 widget,
// the view centre (point 2 of edge 3, the target) on pixel (200, 150).
void build_model(edge_model& m)
{
    node_id next = 1000;
    auto edge = [&](edge_model::edge_id id, node_id neuron, bool loop,
                    std::vector<std::pair<double, double>> pts) {
        auto& e = m._edges[id];
        for (std::size_t i = 0; i < pts.size(); ++i) {
            e.points.push_back(rel(pts[i].first, pts[i].second));
            e.nodes.push_back(next);
            m._nodes[next++] = edge_model::position::on_edge(id, std::uint32_t(i));
        }
        e.cc_root = neuron;
        e.loop = loop;
    };
    edge(1, 7, true, {{-80, 40}, {-72, 40}, {-64, 40}, {-56, 40}});    // loop
    edge(2, 0, false, {{50, 40}, {58, 40}, {66, 40}, {74, 40}});       // orphan
    edge(3, 7, false, {{-32, 0}, {-16, 0}, {0, 0}, {16, 0}, {32, 0}}); // the target's
    std::vector<std::pair<double, double>> e4;
    for (int i = 0; i <= 10; ++i)
        e4.push_back({0.25 + 8 * i, -20});
    edge(4, 8, false, e4); // another neuron; its points lie on pixel boundaries
    auto vertex = [&](node_id id, node_id neuron, std::size_t edges, double y, double z) {
        auto& v = m._vertices[id];
        v.attr = rel(y, z, 0, 0);
        v.cc_root = neuron;
        for (std::size_t i = 0; i < edges; ++i)
            v.edges.push_back({edge_model::edge_id(900 + i), 0});
        m._nodes[id] = edge_model::position::at_vertex(id);
    };
    vertex(7, 7, 2, -60, -40); // root
    m._props.insert({7, "root"}, "");
    vertex(11, 7, 1, 60, -40);  // open end
    vertex(12, 7, 1, -60, -60); // ended
    m._props.insert({12, "state"}, "end");
    m._props.insert({1001, "error"}, "fixed");    // edge 1, point 1 (-72, 40)
    m._props.insert({1006, "error"}, "deferred"); // edge 2, point 2 (66, 40)
}

Position target_position(const edge_model& m)
{
    const auto& p = m._edges.at(3).points[2];
    return Position{3, 2 * 128, p.ipos[0], p.ipos[1], p.ipos[2], 1};
}

// A 32^3 u16 cube over [-100, 100]^3 around the centre: bright where y >= 75 um.
cube bright_strip_cube(std::uint16_t rest = 0)
{
    cube c(cube_type::u16, {32, 32, 32});
    auto v = c.view();
    for (unsigned z = 0; z < 32; ++z)
        for (unsigned y = 0; y < 32; ++y) {
            auto* row =
                reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride());
            for (unsigned x = 0; x < 32; ++x)
                row[x] = y >= 28 ? 60000 : rest;
        }
    return c;
}

// Centre-relative um to the texture coordinates of a cube over [-half, half]^3.
mat4 cube_tex(double half)
{
    mat4 m = mat4_identity();
    m[0] = m[5] = m[10] = float(0.5 / half);
    m[12] = m[13] = m[14] = 0.5f;
    return m;
}

class Canvas3d : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = std::make_shared<GlSession>();
        canvas = std::make_unique<Canvas>();
        canvas->resize(401, 301);
        session->adapter().gl_canvas = canvas.get();
        canvas->set_session(session.get());
    }
    // The canvas holds the last reference, as in the program: the session goes in the canvas's
    // destructor, while its GL context still exists.
    void TearDown() override
    {
        session.reset();
        canvas.reset();
    }

    void show()
    {
        session->set_window(&window);
        canvas->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
        canvas->grabFramebuffer(); // initialises GL
    }

    // Fills the ready session: the model, the target, the cameras and the cubes.
    void ready(bool with_cube = true)
    {
        {
            edge_model::loader lock(session->_model);
        }
        build_model(session->_model);
        session->_tgt = target_position(session->_model);
        session->_global_scale = 100.25;
        session->_closeup_scale = 100.25;
        typename GlSession::CanvasScene scene;
        if (with_cube) {
            scene.global_cube = bright_strip_cube();
            scene.closeup_cube = bright_strip_cube(30000);
        }
        scene.global_tex = scene.closeup_tex = scene.data_tex = cube_tex(100);
        scene.global_voxel = scene.closeup_voxel = 6.25;
        scene.data_radius = 100 * std::sqrt(3.0);
        scene.data_centre = {centre_um, centre_um, double(centre_um)};
        canvas->makeCurrent();
        session->canvas_set_scene(scene);
        canvas->doneCurrent();
    }

    QImage frame(const char* name)
    {
        QImage img = canvas->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
        EXPECT_TRUE(vorn::test::save_screenshot(img, name));
        return img;
    }

    // The widget pixel of a centre-relative place in the shown view.
    QPoint pixel_of(double y, double z, double x = 0) const
    {
        const auto& v = session->shown_view();
        vec3f ndc = mat4_transform_point(mat4_mul(v.proj, v.view), {float(x), float(y), float(z)});
        const int l = session->_scale_factor + 1;
        const double w = session->_sizes.render_w, h = session->_sizes.render_h;
        return {int(std::floor((ndc[0] + 1) / 2 * w)) * l + l / 2,
                int(std::floor((1 - ndc[1]) / 2 * h)) * l + l / 2};
    }

    static void expect_colour(const QImage& img, QPoint p, std::array<float, 3> want,
                              const char* what, int tol = 8)
    {
        SCOPED_TRACE(what);
        ASSERT_TRUE(img.rect().contains(p)) << p.x() << "," << p.y();
        const QColor c = img.pixelColor(p);
        EXPECT_NEAR(c.red(), want[0] * 255, tol) << p.x() << "," << p.y();
        EXPECT_NEAR(c.green(), want[1] * 255, tol) << p.x() << "," << p.y();
        EXPECT_NEAR(c.blue(), want[2] * 255, tol) << p.x() << "," << p.y();
    }

    std::optional<Position> click(QPoint p)
    {
        session->_last_pick.reset();
        session->mousePressEvent(1, p.x(), p.y(), 0, 0, 0);
        session->mouseReleaseEvent(0, p.x(), p.y());
        return session->_last_pick;
    }

    QObject window;
    std::shared_ptr<GlSession> session;
    std::unique_ptr<Canvas> canvas;
};

std::array<float, 3> scaled(std::array<float, 3> c, float f)
{
    return {c[0] * f, c[1] * f, c[2] * f};
}

TEST_F(Canvas3d, DarkGreenBeforeTheModelIsReady)
{
    show();
    ASSERT_TRUE(session->adapter().errors.empty()) << session->adapter().errors.front();
    QImage img = frame("canvas-not-ready");
    for (QPoint p : {QPoint(0, 0), QPoint(200, 150), QPoint(400, 300)})
        expect_colour(img, p, {0, 0.1f, 0}, "dark green", 2);
}

TEST_F(Canvas3d, ColoursOfEdgesAndPoints)
{
    show();
    ready();
    QImage img = frame("canvas-global");
    namespace cc = cache_colour;
    auto col = [](std::uint32_t c) { return unpack_colour(c); };
    expect_colour(img, pixel_of(-68, 40), col(cc::loop), "loop edge");
    expect_colour(img, pixel_of(62, 40), col(cc::orphan), "orphan edge");
    expect_colour(img, pixel_of(-24, 0), col(cc::target_neuron), "edge of the target's neuron");
    expect_colour(img, pixel_of(20.25 - 4, -20), col(cc::normal), "edge of another neuron", 24);
    expect_colour(img, pixel_of(-60, -40), col(cc::root), "root");
    expect_colour(img, pixel_of(60, -40), col(cc::loop), "open end");
    expect_colour(img, pixel_of(-60, -60), col(cc::normal), "ended end");
    // Error marks sit on edge points (the edge wins there); 2 pixels below, inside the mark's
    // disc of 2.5 pixels, its shading is 0.6 + 0.4 (1 - 0.8^2).
    expect_colour(img, pixel_of(-72, 39), scaled(col(cc::dark_red), 0.744f), "fixed error");
    expect_colour(img, pixel_of(66, 39), scaled(col(cc::red), 0.744f), "deferred error");
    // The volume: white with the voxel value as alpha, bright where y >= 75 um.
    expect_colour(img, pixel_of(90, 20), {0.916f, 0.916f, 0.916f}, "bright voxels", 12);
    expect_colour(img, pixel_of(20, 60), {0, 0, 0}, "dark voxels", 4);
}

TEST_F(Canvas3d, ScaleFactorTwoAndMixedMode)
{
    show();
    ready();
    session->select_scale(2);
    QImage img = frame("canvas-k2");
    EXPECT_EQ(session->_sizes.render_w, 134);
    EXPECT_EQ(session->_sizes.render_h, 101);
    EXPECT_EQ(img.width(), 401);
    expect_colour(img, pixel_of(-60, -40), unpack_colour(cache_colour::root), "root", 40);
    expect_colour(img, pixel_of(90, 20), {0.916f, 0.916f, 0.916f}, "bright voxels", 20);
    expect_colour(img, pixel_of(20, 60), {0, 0, 0}, "dark voxels", 6);

    session->select_scale(0);
    session->view_mixed();
    img = frame("canvas-mixed");
    // The inset (96 pixels at the lower left) shows the whole data set through the global
    // cube's data view; the close-up volume (grey everywhere, bright in the strip) leaves it.
    const int g = session->_sizes.inset;
    EXPECT_EQ(g, 96);
    const auto& dv = session->_views[2];
    auto inset_pixel = [&](double y, double z) {
        vec3f ndc = mat4_transform_point(mat4_mul(dv.proj, dv.view), {0, float(y), float(z)});
        return QPoint(int((ndc[0] + 1) / 2 * g), 300 - int((ndc[1] + 1) / 2 * g));
    };
    expect_colour(img, inset_pixel(90, 0), {0.916f, 0.916f, 0.916f}, "inset: bright strip", 30);
    expect_colour(img, inset_pixel(-50, 0), {0, 0, 0}, "inset: dark part of the cube", 10);
    expect_colour(img, pixel_of(20, 60), {0.458f, 0.458f, 0.458f}, "close-up grey", 12);
    expect_colour(img, pixel_of(-24, 0), unpack_colour(cache_colour::target_neuron),
                  "close-up edge");
}

TEST_F(Canvas3d, ClickPicks)
{
    show();
    ready();
    frame("canvas-pick");
    // Point 3 of edge 4 is at y = 24.25; the pixel centre 2.25 um further is 4.5/16 of the way.
    auto on_edge = click(pixel_of(26.5, -20));
    ASSERT_TRUE(on_edge);
    EXPECT_EQ(*on_edge, (Position{4, 3 * 128 + 4 * 8, 0, 0, 0, 1}));
    // The click also makes the pick the target, snapped to the nearest node of the edge. The
    // view follows the target: it is put back so that the next clicks map as before.
    EXPECT_EQ(session->_tgt.edge, 4u);
    EXPECT_EQ(session->_tgt.index, 3u * 128);
    const auto restore_target = [&] {
        edge_model::reader lock(session->_model);
        session->set_target(target_position(session->_model));
    };
    restore_target();
    auto on_node = click(pixel_of(60, -40));
    ASSERT_TRUE(on_node);
    EXPECT_EQ(*on_node, (Position{0, 11, 0, 0, 0, 1}));
    EXPECT_EQ(session->_tgt.edge, 0u);
    EXPECT_EQ(session->_tgt.index, 11u);
    restore_target();
    // Beside every edge, on the bright strip: the brightest voxel's place.
    auto volume = click(pixel_of(90, 20));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->edge, 0u);
    EXPECT_EQ(volume->index, 0u);
    EXPECT_GE(node_attr::ipos_to_double(volume->y) - centre_um, 74);
    EXPECT_NEAR(node_attr::ipos_to_double(volume->z) - centre_um, 20, 2); // in the 7 x 7 window
    restore_target();
    // At a device pixel ratio of 20 the pick radius is capped at 63 pixels, so that its window
    // (127 x 127) still fits the pick framebuffer: the node is picked, not left to the ray.
    session->_pixel_ratio = 20;
    const QPoint node = pixel_of(60, -40);
    session->_last_pick.reset();
    session->mousePressEvent(1, node.x() / 20.0, node.y() / 20.0, 0, 0, 0);
    session->mouseReleaseEvent(0, node.x() / 20.0, node.y() / 20.0);
    ASSERT_TRUE(session->_last_pick);
    EXPECT_EQ(*session->_last_pick, (Position{0, 11, 0, 0, 0, 1}));
    session->_pixel_ratio = 1;
    // A right button does nothing.
    session->_last_pick.reset();
    const Position target = session->_tgt;
    session->mousePressEvent(0, 100, 100, 0, 0, 0);
    session->mouseReleaseEvent(0, 100, 100);
    EXPECT_FALSE(session->_last_pick);
    EXPECT_EQ(session->_tgt, target);
}

TEST_F(Canvas3d, RayFallbackTriangulatesTwoClicks)
{
    show();
    ready(false);
    // Near the border the pick framebuffer is skipped: the click's ray is stored and drawn.
    EXPECT_FALSE(click({3, 150}));
    EXPECT_NE(session->_ray[0], session->_ray[1]);
    // A first click on empty space, then one after orbiting by 90 degrees.
    EXPECT_FALSE(click(pixel_of(50, -50)));
    frame("canvas-stored-ray");
    session->_rgt = {0, 1, 0};
    session->update_global_view();
    auto p = click(pixel_of(50, -50, 10));
    ASSERT_TRUE(p);
    EXPECT_NEAR(node_attr::ipos_to_double(p->x) - centre_um, 10, 0.6);
    EXPECT_NEAR(node_attr::ipos_to_double(p->y) - centre_um, 50, 0.6);
    EXPECT_NEAR(node_attr::ipos_to_double(p->z) - centre_um, -50, 0.6);
    EXPECT_EQ(session->_ray[0], (vec3f{0, 0, 0}));
}

TEST_F(Canvas3d, AltDragSelectsARun)
{
    show();
    ready(false);
    auto drag = [&](bool shift) {
        const QPoint a = pixel_of(-2.5, 2.5), b = pixel_of(45, -22.5);
        session->mousePressEvent(1, a.x(), a.y(), shift, 0, 1);
        session->mouseMoveEvent(a.x() + 10, a.y() + 5);
        session->mouseMoveEvent(b.x(), b.y());
        session->mouseReleaseEvent(0, b.x(), b.y());
        std::set<node_id> nodes;
        for (const auto& n : session->_selection)
            nodes.insert(n.node);
        return nodes;
    };
    // Without Shift the run holding the target's node wins over the longer one. A segment that
    // enters the rectangle hits its first node (1009, at y = -16, outside the rectangle).
    const std::set<node_id> edge3{1009, 1010, 1011, 1012};
    std::set<node_id> edge4;
    for (node_id n = 1013; n <= 1018; ++n)
        edge4.insert(n);
    EXPECT_EQ(drag(false), edge3);
    std::set<node_id> both = edge3;
    both.insert(edge4.begin(), edge4.end());
    EXPECT_EQ(drag(true), both);
    frame("canvas-selection");
    // An Alt click without a drag empties the selection.
    session->mousePressEvent(1, 10, 10, 0, 0, 1);
    session->mouseReleaseEvent(0, 10, 10);
    EXPECT_TRUE(session->_selection.empty());
}

TEST_F(Canvas3d, FailedTextureUploadEndsOnlyThatFrame)
{
    show();
    ready(false);
    GLint max = 0;
    canvas->makeCurrent();
    session->_gl.glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max);
    typename GlSession::CanvasScene scene;
    scene.global_cube = cube(cube_type::u8, {unsigned(max) + 8, 1, 1});
    scene.global_tex = cube_tex(100);
    scene.data_radius = 100;
    session->canvas_set_scene(scene);
    canvas->doneCurrent();
    const QPoint edge = pixel_of(-24, 0);
    QImage first = frame("canvas-upload-failed");
    expect_colour(first, edge, {0, 0, 0}, "the failed frame ends after clearing", 2);
    EXPECT_EQ(session->_viewer->texture(session->_global_tex), 0u);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    QImage next = frame("canvas-after-failed-upload");
    expect_colour(next, edge, unpack_colour(cache_colour::target_neuron), "later frames draw");
    EXPECT_TRUE(session->adapter().errors.empty());
}

TEST_F(Canvas3d, ShaderFailureShowsTheCanvasBox)
{
    session->_glsl_dir = "/bad-glsl/";
    show();
    ASSERT_EQ(session->adapter().errors.size(), 1u);
    EXPECT_EQ(session->adapter().errors[0].rfind("Unable to initialize canvas.||", 0), 0u)
        << session->adapter().errors[0];
    EXPECT_NE(session->adapter().errors[0].find("undefined_name"), std::string::npos)
        << session->adapter().errors[0];
    EXPECT_EQ(session->_canvas_state, 0);
    QImage img = frame("canvas-init-failed"); // painting still works: nothing is drawn
    EXPECT_FALSE(img.isNull());
    canvas->resize(300, 200);
    canvas->grabFramebuffer();
}

TEST_F(Canvas3d, FrameRateFlag)
{
    struct Case {
        const char* value; // null: unset
        bool on;
    };
    for (const Case c : {Case{"fps", true}, Case{"FPS", true}, Case{"x,fps", true},
                         Case{"fpsx", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("VORN_DEBUG", c.value, 1);
        else
            ::unsetenv("VORN_DEBUG");
        session->canvas_attach();
        EXPECT_EQ(session->_fps, c.on);
    }
    ::unsetenv("VORN_DEBUG");
}

// Run with VORN_DEBUG=fps (a ctest entry of its own): frames are counted and reported.
TEST_F(Canvas3d, FpsLine)
{
    if (!std::getenv("VORN_DEBUG"))
        GTEST_SKIP() << "needs VORN_DEBUG=fps";
    show();
    ready(false);
    ASSERT_TRUE(session->_fps);
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    std::string err;
    int frames = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        canvas->grabFramebuffer();
        ++frames;
        if (frames > 2 && session->_fps_frames == 0)
            break; // a report reset the count
    }
    err = ::testing::internal::GetCapturedStderr();
    auto at = err.find("FPS ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::stod(err.substr(at + 4)), 0.5);
}

} // namespace
} // namespace vorn::fix::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vorn::Application::guard app;
    return RUN_ALL_TESTS();
}
