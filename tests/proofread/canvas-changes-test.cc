// The proofreading canvas without OpenGL: what each setter stores, which change bits reach the
// paint, which repaints are asked for, the radius bounds, the slice position, the cursor, and the
// framebuffer size rule. The widget is never shown (Qt's minimal platform, which unlike the
// offscreen one frees its screens at exit).
#include "proofread/canvas/canvas-priv.hh"
#include "proofread/canvas/canvas.hh"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace vorn::proofread::test {
namespace {

class CanvasChanges : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qputenv("QT_QPA_PLATFORM", "minimal");
        static int argc = 1;
        static char name[] = "canvas-changes-test";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }

    void SetUp() override
    {
        canvas = std::make_unique<Canvas>();
        canvas->resize(400, 300);
    }

    // A channel of voxels (0.5, 0.25, 1) um in cubes of the given size.
    static cube_info geometry(std::array<std::uint32_t, 3> size)
    {
        cube_info g;
        g.xform.resolution = {0.5, 0.25, 1};
        g.cube_sizes = size;
        return g;
    }

    void send_mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held)
    {
        QMouseEvent e(type, at, canvas->mapToGlobal(at), button, held, {});
        QApplication::sendEvent(canvas.get(), &e);
    }

    std::uint32_t take_paint_bits() { return std::exchange(canvas->priv().paint_bits, 0); }

    edge_model model;
    std::unique_ptr<Canvas> canvas;
};

TEST_F(CanvasChanges, EverySetterMarksItsBitAndAsksForTheRightRepaint)
{
    canvas->set_closeup_info(geometry({100, 100, 10}));
    canvas->set_model(&model);
    take_paint_bits();
    const node_attr p0{{1024, 2048, 3072}, {}}, p1{{4096, 0, 0}, {}};
    struct Case {
        const char* what;
        std::function<void(Canvas&)> act;
        std::uint32_t bits; // reaching the paint
        bool repaint;
    };
    const Case cases[] = {
        {"geometry",
         [&](Canvas& c) {
             c.set_closeup_info(geometry({100, 100, 10}));
         },
         change::geometry, true},
        {"cube",
         [](Canvas& c) {
             c.set_closeup_cube(cube(cube_type::u8, {4, 4, 4}), {1, 2, 3});
         },
         change::cube, true},
        {"intensity window", [](Canvas& c) { c.set_closeup_xfunc(10, 20); }, change::xfunc, true},
        {"model", [&](Canvas& c) { c.set_model(&model); }, change::model, false},
        {"model changed",
         [](Canvas& c) {
             c.set_changed_edges({3, 4});
         },
         change::model_changed, true},
        {"current",
         [](Canvas& c) {
             c.set_current({0, 7, 1, 2, 3, 1});
         },
         change::current, true},
        {"target",
         [](Canvas& c) {
             c.set_target({2, 128, 0, 0, 0, 1});
         },
         change::target, true},
        {"scale factor", [](Canvas& c) { c.set_scale_factor(2); }, change::scale_factor, true},
        {"same scale factor", [](Canvas& c) { c.set_scale_factor(2); }, 0, false},
        {"slice mode", [](Canvas& c) { c.set_slice_mode(true); }, change::slice_mode, true},
        {"slice counts", [](Canvas& c) { c.set_slice_pars(10, 20); }, change::slice_pars, false},
        {"radius", [](Canvas& c) { c.set_radius(50); }, change::radius, true},
        {"data only", [](Canvas& c) { c.set_data_only(true); }, change::data_only, true},
        {"selection",
         [&](Canvas& c) {
             c.set_selection({{5, p0}});
         },
         change::selection, true},
        {"clear selection", [](Canvas& c) { c.clear_selection(); }, change::selection, true},
        {"clear an empty selection", [](Canvas& c) { c.clear_selection(); }, 0, false},
        {"path of two points",
         [&](Canvas& c) {
             c.set_path({p0, p1});
             EXPECT_EQ(c.pending_changes(), change::path); // applied by the caller
             c.apply_changes();
         },
         change::path, true},
        {"path of one point",
         [&](Canvas& c) {
             c.set_path({p0});
             EXPECT_TRUE(c.path().empty());
             c.apply_changes();
         },
         change::path, true},
        {"empty path over an empty one",
         [&](Canvas& c) {
             c.set_path({p1});
             EXPECT_EQ(c.pending_changes(), 0u);
             c.set_path({});
             EXPECT_EQ(c.pending_changes(), 0u);
         },
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = canvas->repaint_requests();
        c.act(*canvas);
        EXPECT_EQ(canvas->pending_changes(), 0u);
        EXPECT_EQ(take_paint_bits(), c.bits);
        EXPECT_EQ(canvas->repaint_requests() - before, c.repaint ? 1 : 0);
    }
    EXPECT_EQ(canvas->shown_slices(), 10u);
    EXPECT_EQ(canvas->total_slices(), 20u);
}

TEST_F(CanvasChanges, RadiusStaysWithinTheChannelsBounds)
{
    // Smallest voxel 0.25 um: at least 16 um; the largest extent is 3 x 100 x 0.5 = 150 um.
    canvas->set_closeup_info(geometry({100, 100, 10}));
    for (auto [set, want] : {std::pair{1000.0, 150.0}, {1.0, 16.0}, {60.0, 60.0}}) {
        canvas->set_radius(set);
        EXPECT_DOUBLE_EQ(canvas->radius(), want) << set;
    }
    // A new geometry alone does not clamp; the next scale, direction or radius change does.
    canvas->set_closeup_info(geometry({10, 10, 1})); // largest extent 15 um
    EXPECT_DOUBLE_EQ(canvas->radius(), 60);
    canvas->set_scale_factor(1);
    EXPECT_DOUBLE_EQ(canvas->radius(), 15);
    canvas->set_closeup_info(geometry({8, 8, 1})); // 12 um, below 64 voxels: the upper bound wins
    canvas->set_model(&model);
    const auto eye = canvas->eye();
    send_mouse(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::LeftButton);
    send_mouse(QEvent::MouseMove, {140, 110}, Qt::NoButton, Qt::LeftButton);
    send_mouse(QEvent::MouseButtonRelease, {140, 110}, Qt::LeftButton, Qt::NoButton);
    EXPECT_NE(canvas->eye(), eye) << "the drag rotates";
    EXPECT_DOUBLE_EQ(canvas->radius(), 12);
    // Zooming out by the wheel stops at the bound as well.
    QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), {}, {0, -120 * 5}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas.get(), &wheel);
    EXPECT_DOUBLE_EQ(canvas->radius(), 12);
    // A geometry without cube size sets no upper bound (a radius of 0 would be singular).
    canvas->set_closeup_info(cube_info{});
    canvas->set_radius(1e6);
    EXPECT_DOUBLE_EQ(canvas->radius(), 1e6);
}

TEST_F(CanvasChanges, SlicePositionResetsAndStaysWithinTheCounts)
{
    canvas->set_model(&model);
    canvas->set_radius(100);
    canvas->set_slice_pars(480, 3);
    canvas->set_slice_mode(true);
    auto wheel = [&](int steps) {
        QWheelEvent e(QPointF(50, 50), QPointF(50, 50), {}, {0, 120 * steps}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas.get(), &e);
        return canvas->priv().slice_pos;
    };
    // One wheel step over a radius of 100 is a hundredth of a slice: still one slice.
    EXPECT_EQ(wheel(1), 1);
    EXPECT_EQ(wheel(-1), 0);
    EXPECT_EQ(wheel(-1), -1);
    EXPECT_EQ(wheel(10), 0) << "ten steps over 100 um: still one slice";
    canvas->set_radius(2);
    EXPECT_EQ(wheel(3), 1) << "1.5 slices, toward zero";
    EXPECT_EQ(wheel(10), 3) << "clamped to the total";
    EXPECT_EQ(wheel(-20), -3);
    EXPECT_DOUBLE_EQ(canvas->radius(), 2) << "the wheel in slice mode does not zoom";
    canvas->set_slice_mode(false);
    EXPECT_EQ(canvas->priv().slice_pos, -3) << "switching off keeps the position";
    canvas->set_slice_mode(true);
    EXPECT_EQ(canvas->priv().slice_pos, 0);
    // Outside slice mode the wheel zooms by 0.96 a step.
    canvas->set_slice_mode(false);
    wheel(2);
    EXPECT_NEAR(canvas->radius(), 2 * 0.96 * 0.96, 1e-12);
}

TEST_F(CanvasChanges, CursorFollowsTheModel)
{
    canvas->set_model(&model);
    EXPECT_EQ(canvas->cursor().shape(), Qt::CrossCursor);
    canvas->set_model(nullptr);
    EXPECT_EQ(canvas->cursor().shape(), Qt::ForbiddenCursor);
}

TEST_F(CanvasChanges, CurrentPositionClearsTheRayAndMovesTheCubeMatrix)
{
    cube_info g = geometry({100, 100, 10});
    g.xform.origin = {10, 20, 30};
    g.xform.direction_inv = {2, 0, 0, 0, 4, 0, 0, 0, 1}; // voxels per um
    canvas->set_closeup_info(g);
    canvas->set_closeup_cube(cube(cube_type::u16, {6, 10, 20}), {4, 8, 16}); // rows of 8 voxels
    auto& p = canvas->priv();
    p.ray = {QVector3D(1, 2, 3), QVector3D(4, 5, 6)};
    // Current position (13, 24, 50) um: voxel (6, 16, 20), texture ((6-4)/8, (16-8)/10, 4/20).
    canvas->set_current({0, 0, 13 * 1024, 24 * 1024, 50 * 1024, 1});
    EXPECT_EQ(p.ray[0], QVector3D()) << "the stored pick ray is cleared";
    EXPECT_EQ(p.ray[1], QVector3D());
    const QVector3D t = p.cube_tex.map(QVector3D(0, 0, 0));
    EXPECT_NEAR(t.x(), 2.0 / 8, 1e-6);
    EXPECT_NEAR(t.y(), 8.0 / 10, 1e-6);
    EXPECT_NEAR(t.z(), 4.0 / 20, 1e-6);
    // One um along x is two voxels of a row of 8.
    EXPECT_NEAR(p.cube_tex.map(QVector3D(1, 0, 0)).x() - t.x(), 2.0 / 8, 1e-6);
}

TEST(CanvasSizes, RenderAndFramebufferSizes)
{
    struct Case {
        int w, h;
        double ratio;
        int s;
        std::optional<std::pair<int, int>> current;
        CanvasSizes want;
    };
    const Case cases[] = {
        {400, 300, 1, 0, std::nullopt, {400, 300, 464, 352}},
        {401, 301, 1, 2, std::nullopt, {134, 101, 192, 160}}, // int((401 + 2) / 3)
        {400, 300, 2, 0, std::nullopt, {800, 600, 864, 656}},
        {400, 300, 2, 1, std::nullopt, {400, 300, 464, 352}},
        {400, 300, 1, 0, std::pair{464, 352}, {400, 300, 464, 352}}, // kept
        {336, 224, 1, 0, std::pair{464, 352}, {336, 224, 464, 352}}, // 128 px above: kept
        {335, 224, 1, 0, std::pair{464, 352}, {335, 224, 384, 288}}, // 129 px above: new
        {401, 300, 1, 0, std::pair{400, 352}, {401, 300, 464, 352}}, // smaller: new
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " ratio " << c.ratio << " s " << c.s);
        const CanvasSizes got = canvas_sizes(c.w, c.h, c.ratio, c.s, c.current);
        EXPECT_EQ(got.render_w, c.want.render_w);
        EXPECT_EQ(got.render_h, c.want.render_h);
        EXPECT_EQ(got.fb_w, c.want.fb_w);
        EXPECT_EQ(got.fb_h, c.want.fb_h);
        // The slack of a new framebuffer is 49 to 64 pixels and a multiple of 16.
        if (!c.current || got.fb_w != c.current->first) {
            EXPECT_EQ(got.fb_w % 16, 0);
            EXPECT_GE(got.fb_w - got.render_w, 49);
            EXPECT_LE(got.fb_w - got.render_w, 64);
        }
    }
}

TEST_F(CanvasChanges, FrameRateWordOfTheDebugVariable)
{
    struct Case {
        const char* value; // null: unset
        bool on;
    };
    for (const Case c : {Case{"fps", true}, Case{"FPS", true}, Case{"net,Fps", true},
                         Case{"fpsx", false}, Case{"xfps", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("VORN_DEBUG", c.value, 1);
        else
            ::unsetenv("VORN_DEBUG");
        Canvas other;
        EXPECT_EQ(other.priv().fps_on, c.on);
        EXPECT_EQ(other.findChild<QTimer*>() != nullptr, c.on);
    }
    ::unsetenv("VORN_DEBUG");
}

} // namespace
} // namespace vorn::proofread::test
