// The proofreading canvas for real: Mesa's software OpenGL on a virtual X server, a model replayed
// through the core's loader and updater and a synthetic u16 cube with one bright blob. Frames
// are grabbed, saved for a person to look at, probed pixel by pixel and compared with reviewed
// pictures by ImageMagick; clicks and drags are real mouse events through the window system.
// Run once at device pixel ratio 1 and once with QT_SCALE_FACTOR=2 (the picks, at scale 1).
#include "proofread/canvas/canvas-priv.hh"
#include "proofread/canvas/canvas.hh"
#include "vorn-test/edge-model-check.hh"
#include "vorn-test/run-tool.hh"
#include "vorn-test/screenshot.hh"
#include "vorn/gui/application"

#include <QGuiApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

namespace vorn::proofread::test {
namespace {

using DT = delta_type;

// The current position; the scene lies around it in the plane z = 0.
constexpr double centre = 1000;

// A place relative to the current position in fixed point. Coordinates end in .25 so that the
// edges pass through pixel centres (0.5 um a pixel, the centre on a pixel corner).
node_attr rel(double x, double y, double z = 0, std::uint32_t misc = 0)
{
    return {{node_attr::double_to_ipos(centre + x), node_attr::double_to_ipos(centre + y),
             node_attr::double_to_ipos(centre + z)},
            misc_attr{misc}};
}

// The brightest place of the cube, close below edge C.
constexpr double blob_x = -39.75, blob_y = 26.25, blob_z = -20;

// Nodes: edge A 1-4 (proofread), edge B 11-12 (not), edge C 21-22 (only its left end).
struct Fixture {
    edge_model m;
    edge_model::edge_id a{}, b{}, c{};

    void build()
    {
        auto commit = [&](auto d, node_id nid0) {
            ASSERT_TRUE(vorn::test::replay(m, {vorn::test::commit_file(d, nid0)}));
        };
        auto prop = [&](node_id n, std::string text) {
            commit(delta<DT::add_prop_>{{n, 0}, {}, std::move(text)}, 0);
        };
        commit(delta<DT::add_edge_>{{},
                                    {},
                                    {rel(-79.75, -50.25), rel(-59.75, -50.25), rel(-39.75, -50.25),
                                     rel(-19.75, -50.25)}},
               1);
        commit(delta<DT::add_edge_>{{}, {}, {rel(20.25, -50.25), rel(80.25, -50.25)}}, 11);
        commit(delta<DT::add_edge_>{{}, {}, {rel(-99.75, 20.25), rel(-19.75, 20.25)}}, 21);
        commit(delta<DT::proofread_>{{1, 2, 3, 4, 21}}, 0);
        prop(4, "state=end");   // a tip that keeps the edge colour
        prop(11, "state=bad");  // a tip in the warning colour
        prop(12, "root");       // a larger disc; no state: attention colour
        prop(2, "error");       // an error mark without value
        prop(3, "error=fixed"); // the darker mark
        {
            edge_model::loader l(m);
            ASSERT_TRUE(l.filter({0, 0, 0, 2 * centre, 2 * centre, 2 * centre}));
        }
        edge_model::updater u(m);
        ASSERT_TRUE(u.apply());
        a = m._nodes.at(2).edge;
        for (const auto& [id, e] : m._edges) {
            if (e.left == 11 || e.right == 11)
                b = id;
            if (e.left == 21 || e.right == 21)
                c = id;
        }
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        ASSERT_NE(c, 0u);
        ASSERT_EQ(m._filter_edges.size(), 3u);
    }
};

// 128^3 voxels of 1 um from 64 um below the current position; dark but for a blob.
cube blob_cube()
{
    cube c(cube_type::u16, {128, 128, 128});
    auto v = c.view();
    for (unsigned z = 0; z < 128; ++z)
        for (unsigned y = 0; y < 128; ++y) {
            auto* row =
                reinterpret_cast<std::uint16_t*>(v.data() + z * v.zstride() + y * v.ystride());
            for (unsigned x = 0; x < 128; ++x) {
                const double dx = x + 0.5 - 64 - blob_x, dy = y + 0.5 - 64 - blob_y,
                             dz = z + 0.5 - 64 - blob_z;
                row[x] = std::uint16_t(60000 * std::exp(-(dx * dx + dy * dy + dz * dz) / 18));
            }
        }
    return c;
}

cube_info blob_geometry()
{
    cube_info g;
    g.cube_sizes = {128, 128, 128};
    g.xform.origin = {centre - 64, centre - 64, centre - 64};
    EXPECT_TRUE(g.xform.update_direction_inv());
    g.xform.update_resolution();
    return g;
}

Position at_point(const node_attr& a, edge_model::edge_id edge = 0, std::uint32_t index = 0)
{
    return {edge, index, a.ipos[0], a.ipos[1], a.ipos[2], 1};
}

double um(std::int32_t code)
{
    return node_attr::ipos_to_double(code) - centre;
}

class CanvasGl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(fx.build());
        canvas = std::make_unique<Canvas>();
        canvas->resize(400, 300);
    }
    void TearDown() override { canvas.reset(); }

    // Shows the canvas and waits for its GL set-up; the code that ready gave.
    static std::error_code show(Canvas& c)
    {
        int count = 0;
        std::error_code code;
        auto conn = QObject::connect(&c, &Canvas::ready, [&](std::error_code e) {
            ++count;
            code = e;
        });
        c.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&c));
        if (count == 0)
            c.grabFramebuffer();
        QObject::disconnect(conn);
        EXPECT_EQ(count, 1);
        return code;
    }
    std::error_code show() { return show(*canvas); }

    // The scene as the window sets it at session start.
    void attach(bool with_model = true)
    {
        canvas->set_closeup_info(blob_geometry());
        canvas->set_radius(100);
        canvas->set_closeup_xfunc(0.1, 0.9);
        canvas->set_current(at_point(rel(0, 0)));
        canvas->set_closeup_cube(blob_cube(), {0, 0, 0});
        if (with_model)
            canvas->set_model(&fx.m);
        canvas->set_target(at_point(rel(-29.75, -50.25), fx.a, 2 * 128 + 64));
        canvas->set_path({rel(0, -20.25, 0, 0x10000), rel(30.25, -20.25, 0, 0x10000),
                          rel(30.25, 0, 0, 0x10000)});
        canvas->apply_changes();
        canvas->set_selection({{12, fx.m._vertices.at(12).attr}});
    }

    QImage frame(const char* name)
    {
        QImage img = canvas->grabFramebuffer().convertToFormat(QImage::Format_RGB888);
        EXPECT_TRUE(vorn::test::save_screenshot(img, name));
        return img;
    }

    // The logical pixel that shows a place (um relative to the current position).
    QPoint pixel_of(double x, double y, double z = 0)
    {
        auto& p = canvas->priv();
        const QVector3D ndc = (p.proj * p.view).map(QVector3D(float(x), float(y), float(z)));
        const int k = canvas->scale_factor() + 1;
        const double ratio = p.ratio;
        const double rx = std::floor((ndc.x() + 1) / 2 * p.sizes.render_w);
        const double ry = std::floor((1 - ndc.y()) / 2 * p.sizes.render_h);
        return {int((rx * k + k / 2) / ratio), int((ry * k + k / 2) / ratio)};
    }

    // The colour of the image at a logical pixel (its device pixel's centre).
    static void expect_colour(const QImage& img, QPoint logical, QColor want, const char* what,
                              int tol = 8)
    {
        SCOPED_TRACE(what);
        const double dpr = img.devicePixelRatio();
        const QPoint p(int(logical.x() * dpr + dpr / 2), int(logical.y() * dpr + dpr / 2));
        ASSERT_TRUE(img.rect().contains(p)) << p.x() << "," << p.y();
        const QColor c = img.pixelColor(p);
        EXPECT_NEAR(c.red(), want.red(), tol) << p.x() << "," << p.y();
        EXPECT_NEAR(c.green(), want.green(), tol) << p.x() << "," << p.y();
        EXPECT_NEAR(c.blue(), want.blue(), tol) << p.x() << "," << p.y();
    }

    QWindow* window() { return canvas->windowHandle(); }

    // A left click through the window system; the pick if pick_changed came.
    std::optional<Position> click(QPoint at, Qt::KeyboardModifiers mods = {})
    {
        QSignalSpy picked(canvas.get(), &Canvas::pick_changed);
        QTest::mouseClick(window(), Qt::LeftButton, mods, at);
        if (picked.isEmpty())
            return std::nullopt;
        return canvas->pick_position();
    }

    void drag(QPoint from, QPoint to, Qt::KeyboardModifiers mods = {}, bool release = true)
    {
        QTest::mousePress(window(), Qt::LeftButton, mods, from);
        QTest::mouseMove(window(), (from + to) / 2);
        QTest::mouseMove(window(), to);
        if (release)
            QTest::mouseRelease(window(), Qt::LeftButton, mods, to);
    }

    Fixture fx;
    std::unique_ptr<Canvas> canvas;
};

const QColor colour6(0, 127, 255), colour5(255, 127, 0), colour4(255, 0, 0), colour3(40, 255, 255);

QColor scaled(QColor c, double f)
{
    return QColor(int(std::lround(c.red() * f)), int(std::lround(c.green() * f)),
                  int(std::lround(c.blue() * f)));
}

// The pixels that differ by more than the fuzz between a picture and its reviewed copy, as
// ImageMagick counts them; -1 when compare did not run.
long differing_pixels(const QString& shot, const char* reviewed)
{
    const std::string ref = std::string(VORN_REVIEWED_DIR) + "/" + reviewed;
    auto r = vorn::test::run_tool(
        VORN_COMPARE_BIN, {"-metric", "AE", "-fuzz", "6%", shot.toStdString(), ref, "null:"});
    // compare writes the count to its error stream; exit 0 (same) or 1 (different).
    if (r.status != 0 && r.status != 1)
        return -1;
    try {
        return std::stol(r.err);
    } catch (const std::exception&) {
        return -1;
    }
}

using GlSetup = CanvasGl;
using Paint = CanvasGl;
using Gestures = CanvasGl;
using SafeForms = CanvasGl;

TEST_F(GlSetup, ProgramsFramebuffersAndASecondCanvas)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    auto& p = canvas->priv();
    ASSERT_TRUE(p.initialised);
    auto& s = *p.shared;
    EXPECT_EQ(s.programs_built, 6);
    for (int slot : {volume, vert, line2, mark, sort, edge_pr})
        EXPECT_NE(s.programs[std::size_t(slot)].program, 0u) << slot;
    EXPECT_EQ(s.programs[1].program, 0u);
    EXPECT_EQ(s.programs[4].program, 0u);

    canvas->makeCurrent();
    auto& f = p.f;
    struct Tex {
        const char* what;
        GLuint fbo;
        GLuint tex;
        int unit; // -1: none fixed
        GLenum attachment;
        GLint internal;
    };
    const Tex texs[] = {
        {"opaque depth", p.fbo_opaque.fbo, p.fbo_opaque.tex[0], 12, GL_DEPTH_STENCIL_ATTACHMENT,
         GL_DEPTH24_STENCIL8},
        {"opaque colour", p.fbo_opaque.fbo, p.fbo_opaque.tex[1], 13, GL_COLOR_ATTACHMENT0,
         GL_RGBA8},
        {"edges depth", p.fbo_edges.fbo, p.fbo_edges.tex[0], 8, GL_DEPTH_ATTACHMENT,
         GL_DEPTH_COMPONENT},
        {"edges id", p.fbo_edges.fbo, p.fbo_edges.tex[1], 9, GL_COLOR_ATTACHMENT0, GL_R32UI},
        {"edges position", p.fbo_edges.fbo, p.fbo_edges.tex[2], 10, GL_COLOR_ATTACHMENT1, GL_R32UI},
        {"edges colour", p.fbo_edges.fbo, p.fbo_edges.tex[3], 11, GL_COLOR_ATTACHMENT2, GL_RGBA8},
        {"cubes depth", p.fbo_cubes.fbo, p.fbo_cubes.tex[0], 2, GL_DEPTH_STENCIL_ATTACHMENT,
         GL_DEPTH24_STENCIL8},
        {"cubes colour", p.fbo_cubes.fbo, p.fbo_cubes.tex[1], 3, GL_COLOR_ATTACHMENT0, GL_RGBA8},
        {"scale depth", p.fbo_scale.fbo, p.fbo_scale.tex[0], -1, GL_DEPTH_STENCIL_ATTACHMENT,
         GL_DEPTH24_STENCIL8},
        {"scale colour", p.fbo_scale.fbo, p.fbo_scale.tex[1], -1, GL_COLOR_ATTACHMENT0, GL_RGBA8},
    };
    for (const Tex& t : texs) {
        SCOPED_TRACE(t.what);
        f.glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        EXPECT_EQ(f.glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
        GLint name = 0;
        f.glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, t.attachment,
                                                GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &name);
        EXPECT_EQ(GLuint(name), t.tex);
        if (t.unit >= 0) {
            f.glActiveTexture(GLenum(GL_TEXTURE0 + t.unit));
            GLint bound = 0;
            f.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            EXPECT_EQ(GLuint(bound), t.tex);
        }
        f.glBindTexture(GL_TEXTURE_2D, t.tex);
        GLint internal = 0, w = 0, h = 0;
        f.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
        f.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        f.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        if (t.internal == GL_DEPTH_COMPONENT) {
            GLint bits = 0;
            f.glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_SIZE, &bits);
            EXPECT_GT(bits, 0);
        } else {
            EXPECT_EQ(internal, t.internal);
        }
        EXPECT_EQ(w, p.sizes.fb_w);
        EXPECT_EQ(h, p.sizes.fb_h);
    }
    p.bind_units();
    f.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    canvas->doneCurrent();
    EXPECT_EQ(p.sizes.render_w, int(400 * p.ratio));
    EXPECT_EQ(p.sizes.fb_w, canvas_sizes(400, 300, p.ratio, 0, std::nullopt).fb_w);

    // Resizing within the slack keeps the textures; beyond it they grow.
    const GLuint first = p.fbo_edges.tex[1];
    const int fb_w = p.sizes.fb_w;
    canvas->resize(420, 300);
    canvas->grabFramebuffer();
    EXPECT_EQ(p.sizes.fb_w, fb_w);
    canvas->resize(600, 300);
    canvas->grabFramebuffer();
    EXPECT_EQ(p.sizes.fb_w, canvas_sizes(600, 300, p.ratio, 0, std::nullopt).fb_w);
    EXPECT_EQ(p.fbo_edges.tex[1], first) << "the same textures get new storage";

    // A second canvas of the share group only counts one more user.
    Canvas second;
    second.resize(200, 100);
    EXPECT_FALSE(show(second));
    EXPECT_EQ(second.priv().shared.get(), &s);
    EXPECT_EQ(s.users, 2);
    EXPECT_EQ(s.programs_built, 6) << "the second canvas builds no programs";
}

TEST_F(Paint, PassesAtScaleZeroAndTwo)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    QImage img = frame("proofread-canvas");
    auto& p = canvas->priv();
    ASSERT_DOUBLE_EQ(p.ratio, 1) << "the probes are placed for ratio 1";
    // Reconstruction: the proofread edge in colour 6; the unproofread edge red at alpha 0.7 near
    // its ends and almost nothing in its middle; the half-proofread edge in colour 6 at 0.7 on
    // its proofread half, red on the other. Over the dark volume.
    expect_colour(img, pixel_of(-69.75, -50.25), colour6, "proofread edge");
    expect_colour(img, pixel_of(26.25, -50.25), scaled(colour4, 0.7), "unproofread near its end");
    expect_colour(img, pixel_of(50.25, -50.25), QColor(0, 0, 0), "unproofread middle", 4);
    expect_colour(img, pixel_of(-95.75, 20.25), scaled(colour6, 0.7), "proofread half");
    expect_colour(img, pixel_of(-23.75, 20.25), scaled(colour4, 0.7), "unproofread half");
    // Error discs 1 um off the edge: the empty value in colour 4, a set one darker.
    expect_colour(img, pixel_of(-59.75, -49.25), colour4, "error without value");
    expect_colour(img, pixel_of(-39.75, -49.25), colour4.darker(160), "error fixed");
    // Tips: no state orange, "end" in the edge colour, another state red; the root's disc.
    expect_colour(img, pixel_of(-79.75, -51.75), colour5, "open tip");
    expect_colour(img, pixel_of(-19.75, -51.75), colour6, "ended tip");
    expect_colour(img, pixel_of(20.25, -51.75), colour4, "tip with another state");
    expect_colour(img, pixel_of(80.25, -52.75), colour5, "root, larger disc");
    // Marks: the target's open cross on edge A, the current circle, the path, the dashed
    // selection circle around the root.
    expect_colour(img, pixel_of(-29.75, -46.75), colour5, "target cross arm");
    expect_colour(img, pixel_of(-29.75, -50.25), colour6, "target cross open centre");
    expect_colour(img, pixel_of(3.75, 0.25), colour5, "current circle");
    expect_colour(img, pixel_of(0.25, 0.25), QColor(0, 0, 0), "inside the current circle", 4);
    expect_colour(img, pixel_of(15.25, -20.25), colour5, "path");
    expect_colour(img, pixel_of(81.25, -50.25), colour3, "selection circle");
    // The maximum-intensity projection: white at the blob, black where the cube is dark.
    expect_colour(img, pixel_of(blob_x, blob_y), QColor(255, 255, 255), "blob", 12);
    expect_colour(img, pixel_of(40.25, 40.25), QColor(0, 0, 0), "dark voxels", 4);
    const long diff0 =
        differing_pixels(vorn::test::screenshot_path("proofread-canvas"), "proofread-canvas.png");
    EXPECT_GE(diff0, 0);
    EXPECT_LT(diff0, 100);

    canvas->set_scale_factor(2);
    img = frame("proofread-canvas-s2");
    EXPECT_EQ(p.sizes.render_w, 134);
    EXPECT_EQ(p.sizes.render_h, 100);
    EXPECT_EQ(img.width(), 400);
    expect_colour(img, pixel_of(-69.75, -50.25), colour6, "proofread edge at scale 2", 40);
    expect_colour(img, pixel_of(blob_x, blob_y), QColor(255, 255, 255), "blob at scale 2", 30);
    expect_colour(img, pixel_of(40.25, 40.25), QColor(0, 0, 0), "dark at scale 2", 4);
    const long diff2 = differing_pixels(vorn::test::screenshot_path("proofread-canvas-s2"),
                                        "proofread-canvas-s2.png");
    EXPECT_GE(diff2, 0);
    EXPECT_LT(diff2, 100);
    canvas->set_scale_factor(0);

    // Data only: the reconstruction goes, the marks stay.
    canvas->set_data_only(true);
    img = frame("proofread-canvas-data-only");
    expect_colour(img, pixel_of(-69.75, -50.25), QColor(0, 0, 0), "no edge", 4);
    expect_colour(img, pixel_of(3.75, 0.25), colour5, "current circle stays");
    expect_colour(img, pixel_of(blob_x, blob_y), QColor(255, 255, 255), "blob stays", 12);
    canvas->set_data_only(false);

    // Without a model the canvas only clears.
    canvas->set_model(nullptr);
    img = frame("proofread-canvas-no-model");
    for (QPoint at : {pixel_of(-69.75, -50.25), pixel_of(blob_x, blob_y), pixel_of(3.75, 0.25)})
        expect_colour(img, at, QColor(0, 0, 0), "cleared", 2);
}

// The clicks of the picks table; under QT_SCALE_FACTOR=2 at scale factor 1, which keeps one
// render pixel per logical pixel.
class PickTable : public CanvasGl {
protected:
    void ready()
    {
        ASSERT_FALSE(show()) << canvas->init_error();
        attach();
        if (canvas->priv().ratio > 1)
            canvas->set_scale_factor(1);
        frame(canvas->priv().ratio > 1 ? "proofread-picks-ratio2" : "proofread-picks");
    }
};
using PicksTable = PickTable;

TEST_F(PicksTable, IdsVolumeAndRays)
{
    ready();
    struct Case {
        const char* what;
        double x, y;
        std::optional<Position> want; // from ids; nullopt: no pick
    };
    const auto& p = canvas->priv();
    const Case cases[] = {
        {"point 1 of edge A", -59.75, -50.25, Position{fx.a, 128, 0, 0, 0, 1}},
        {"a quarter past point 1", -54.25, -50.25, Position{fx.a, 128 + 32, 0, 0, 0, 1}},
        {"last point of edge A", -19.75, -50.25, Position{fx.a, 3 * 128, 0, 0, 0, 1}},
        {"vertex disc", -19.75, -51.75, Position{0, 4, 0, 0, 0, 1}},
        {"2 um off edge C over the blob", -41.75, 22.25, Position{fx.c, 88, 0, 0, 0, 1}},
        {"edge C 1 px from the border", -99.25, 20.25, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = click(pixel_of(c.x, c.y));
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*got, *c.want) << got->edge << " " << got->index;
        }
    }
    EXPECT_NE(p.ray[0], p.ray[1]) << "the border click stored a ray";

    // Over the blob, away from edges: a free point at its brightest voxel.
    const auto blob = click(pixel_of(blob_x, blob_y));
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->edge, 0u);
    EXPECT_EQ(blob->index, 0u);
    EXPECT_NEAR(um(blob->x), blob_x, 1.5);
    EXPECT_NEAR(um(blob->y), blob_y, 1.5);
    EXPECT_NEAR(um(blob->z), blob_z, 1.5);
}

TEST_F(PicksTable, TwoRaysMeetInAPoint)
{
    ready();
    const auto& p = canvas->priv();
    // Empty space: no pick, a ray through it; a second click without rotation replaces it.
    EXPECT_FALSE(click(pixel_of(50.25, 40.25)));
    const auto first = p.ray;
    EXPECT_NE(first[0], first[1]);
    EXPECT_FALSE(click(pixel_of(40.25, 40.25)));
    EXPECT_NE(p.ray[0], first[0]) << "replaced";
    // Rotate by a drag of 100 px (45 degrees), see the ray, click where it shows the place
    // 10 um along it.
    drag({200, 150}, {300, 150});
    EXPECT_LT(std::abs(canvas->eye()[0]), 0.9);
    QImage img = frame(p.ratio > 1 ? "proofread-ray-ratio2" : "proofread-ray");
    const QPoint seen = pixel_of(40.25, 40.25, 30);
    // Scale 1 blits linearly: the thin line is partly blended with its neighbours.
    expect_colour(img, seen, colour5, "the stored ray", p.ratio > 1 ? 80 : 12);
    const auto point = click(pixel_of(40.25, 40.25, 10));
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->edge, 0u);
    EXPECT_NEAR(um(point->x), 40.25, 1);
    EXPECT_NEAR(um(point->y), 40.25, 1);
    EXPECT_NEAR(um(point->z), 10, 1);
    EXPECT_EQ(p.ray[0], p.ray[1]) << "the ray is used up";
    img = frame(p.ratio > 1 ? "proofread-ray-used-ratio2" : "proofread-ray-used");
    expect_colour(img, seen, QColor(0, 0, 0), "the ray is gone", 4);
}

TEST_F(PicksTable, SliceModeGivesPointsOnTheSlice)
{
    ready();
    canvas->set_slice_mode(true);
    for (int i = 0; i < 2; ++i) {
        QWheelEvent e(QPointF(50, 50), QPointF(canvas->mapToGlobal(QPoint(50, 50))), {}, {0, 120},
                      Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(canvas.get(), &e);
    }
    ASSERT_EQ(canvas->priv().slice_pos, 2);
    for (auto [x, y] : {std::pair{-59.75, -50.25}, {blob_x, blob_y}, {40.25, 40.25}}) {
        const auto got = click(pixel_of(x, y));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->edge, 0u);
        EXPECT_NEAR(um(got->x), x, 0.5);
        EXPECT_NEAR(um(got->y), y, 0.5);
        EXPECT_NEAR(um(got->z), -2 * 100.0 / 2 / 480, 0.01);
    }
}

TEST_F(Gestures, RotateSelectClearAndIgnore)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    canvas->clear_selection();
    frame("proofread-gestures");
    // A press and a move to the same place: nothing turns.
    const auto eye = canvas->eye(), up = canvas->up();
    QTest::mousePress(window(), Qt::LeftButton, {}, {100, 100});
    QTest::mouseMove(window(), {100, 100});
    EXPECT_EQ(canvas->eye(), eye);
    QTest::mouseRelease(window(), Qt::LeftButton, {}, {100, 100});
    // A right-button press and drag is ignored.
    QTest::mousePress(window(), Qt::RightButton, {}, {100, 100});
    QTest::mouseMove(window(), {200, 150});
    QTest::mouseRelease(window(), Qt::RightButton, {}, {200, 150});
    EXPECT_EQ(canvas->eye(), eye);
    EXPECT_EQ(canvas->up(), up);

    // Alt-drag over edge A around point 1 and 2: the band shows during the drag; the
    // selection is exactly the nodes of the pixels under it.
    QSignalSpy selected(canvas.get(), &Canvas::selection_changed);
    const QPoint from = pixel_of(-65.25, -53.25), to = pixel_of(-35.25, -47.25);
    drag(from, to, Qt::AltModifier, false);
    QImage img = frame("proofread-band");
    expect_colour(img, QPoint((from.x() + to.x()) / 2, from.y()), colour5, "band", 12);
    QTest::mouseRelease(window(), Qt::LeftButton, Qt::AltModifier, to);
    ASSERT_EQ(selected.count(), 1);
    std::vector<std::uint32_t> nodes;
    for (const auto& n : canvas->selection()) {
        nodes.push_back(n.node);
        const auto& e = fx.m._edges.at(fx.a);
        EXPECT_EQ(n.attr, e.points.at(n.node - 1)) << n.node;
    }
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(nodes, (std::vector<std::uint32_t>{1, 2, 3}));
    canvas->apply_changes();
    img = frame("proofread-selected");
    expect_colour(img, pixel_of(-59.75, -51.25), colour3, "selection circle of node 2", 12);

    // An Alt-click clears it; a second one changes nothing.
    QTest::mouseClick(window(), Qt::LeftButton, Qt::AltModifier, pixel_of(40.25, 40.25));
    EXPECT_TRUE(canvas->selection().empty());
    EXPECT_EQ(selected.count(), 2);
    QTest::mouseClick(window(), Qt::LeftButton, Qt::AltModifier, pixel_of(40.25, 40.25));
    EXPECT_EQ(selected.count(), 2);

    // A drag rotates the eye about the current position by the angle between the two rays
    // from there to the near plane, 50 um towards the eye: 100 px = 50 um aside, 45 degrees.
    drag({200, 150}, {300, 150});
    const double dot =
        eye[0] * canvas->eye()[0] + eye[1] * canvas->eye()[1] + eye[2] * canvas->eye()[2];
    EXPECT_NEAR(std::acos(dot), std::atan(50.0 / 50.0), 0.01);
}

// A canvas that goes frees its own objects with its context current; the programs stay for the
// other canvas of the share group until it goes too.
TEST_F(GlSetup, ObjectsFreedWithTheCanvas)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    frame("proofread-first-of-two");
    const GLuint texture = canvas->priv().fbo_edges.tex[1];
    const GLuint program = canvas->priv().shared->programs[volume].program;
    auto second = std::make_unique<Canvas>();
    second->resize(200, 100);
    ASSERT_FALSE(show(*second));
    std::weak_ptr<CanvasShared> shared = second->priv().shared;
    canvas.reset();
    ASSERT_EQ(shared.lock()->users, 1);
    second->makeCurrent();
    auto& f = second->priv().f;
    EXPECT_FALSE(f.glIsTexture(texture)) << "the first canvas's textures are deleted";
    EXPECT_TRUE(f.glIsProgram(program)) << "the shared programs stay";
    second->doneCurrent();
    second.reset();
    EXPECT_TRUE(shared.expired());
}

TEST_F(GlSetup, ShaderThatDoesNotCompile)
{
    canvas->priv().glsl_dir = "/bad-pr-glsl/";
    const std::error_code code = show();
    EXPECT_TRUE(code);
    EXPECT_NE(canvas->init_error().find("Failed to build shader program volume"), std::string::npos)
        << canvas->init_error();
    EXPECT_NE(canvas->init_error().find("undefined_name"), std::string::npos)
        << canvas->init_error();
    EXPECT_FALSE(canvas->priv().initialised);
    attach();
    canvas->grabFramebuffer(); // draws nothing, and does not fail
}

// Run with MESA_GL_VERSION_OVERRIDE=2.1 (a ctest entry of its own).
TEST_F(GlSetup, OldOpenGL)
{
    if (!std::getenv("MESA_GL_VERSION_OVERRIDE"))
        GTEST_SKIP() << "needs MESA_GL_VERSION_OVERRIDE=2.1";
    const std::error_code code = show();
    EXPECT_TRUE(code);
    EXPECT_EQ(canvas->init_error().rfind("OpenGL 3.3 Core not available. (", 0), 0u)
        << canvas->init_error();
    attach();
    canvas->grabFramebuffer();
}

// An edge's geometry is uploaded once and drawn from the pool until the window names the edge
// as changed; then its entry goes back to the pool and the next paint uploads it again.
TEST_F(Paint, ChangedEdgesAreUploadedAgain)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    canvas->grabFramebuffer();
    auto& p = canvas->priv();
    const std::size_t entries = p.pool.size();
    {
        edge_model::updater u(fx.m); // the edge moves 10 um down
        for (auto& pt : fx.m._edges.at(fx.a).points)
            pt.ipos[1] += 10 * 1024;
    }
    QImage img = frame("proofread-edge-cached");
    expect_colour(img, pixel_of(-69.75, -50.25), colour6, "still the uploaded geometry");
    canvas->set_changed_edges({fx.a, 999});
    img = frame("proofread-edge-changed");
    expect_colour(img, pixel_of(-69.75, -40.25), colour6, "the new geometry");
    expect_colour(img, pixel_of(-69.75, -50.25), QColor(0, 0, 0), "not the old one", 4);
    EXPECT_EQ(p.pool.size(), entries) << "the freed entry was used again";
    EXPECT_EQ(p.edge_cache.size(), 3u);
}

// Run with VORN_DEBUG=fps (a ctest entry of its own): the canvas repaints by itself and reports
// its frame rate about once a second.
TEST_F(Paint, FrameRateLine)
{
    if (!std::getenv("VORN_DEBUG"))
        GTEST_SKIP() << "needs VORN_DEBUG=fps";
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    ASSERT_TRUE(canvas->priv().fps_on);
    ::testing::internal::CaptureStderr();
    // The 10 ms timer repaints; wait (bounded) for the second report, the first full second.
    int reports = 0;
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    while (reports < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        QTest::qWait(50);
        err = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        for (auto at = err.find("FPS "); at != std::string::npos; at = err.find("FPS ", at + 1)) {
            if (++reports == 2) {
                EXPECT_GT(std::stod(err.substr(at + 4)), 1.0);
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_GE(reports, 2);
}

TEST_F(SafeForms, CubeTooLargeForTheGlSkipsOneFrame)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    GLint max = 0;
    canvas->makeCurrent();
    canvas->priv().f.glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max);
    canvas->doneCurrent();
    ASSERT_GT(max, 0);
    canvas->set_closeup_cube(cube(cube_type::u8, {unsigned(max) + 8, 1, 1}), {0, 0, 0});
    ::testing::internal::CaptureStderr();
    canvas->grabFramebuffer();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("canvas frame skipped: "), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the wait cursor is restored";
    EXPECT_EQ(canvas->priv().cube_slot, 0);
    // The next frames draw, without the volume.
    ::testing::internal::CaptureStderr();
    QImage img = frame("proofread-no-volume");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_colour(img, pixel_of(-69.75, -50.25), colour6, "edges still drawn");
    expect_colour(img, pixel_of(blob_x, blob_y), QColor(0, 0, 0), "no volume", 4);
}

TEST_F(SafeForms, EdgeRemovedSinceThePaint)
{
    ASSERT_FALSE(show()) << canvas->init_error();
    attach();
    canvas->grabFramebuffer();
    // The model loses edge B behind the canvas's back: the visible list and the pick images
    // still name it.
    {
        edge_model::updater u(fx.m);
        fx.m._edges.erase(fx.b);
        fx.m._vertices.erase(12);
    }
    EXPECT_FALSE(click(pixel_of(50.25, -50.25)));
    EXPECT_FALSE(click(pixel_of(80.25, -52.75))) << "the root's vertex disc";
    QSignalSpy selected(canvas.get(), &Canvas::selection_changed);
    drag(pixel_of(45.25, -53.25), pixel_of(85.25, -47.25), Qt::AltModifier);
    EXPECT_EQ(selected.count(), 0);
    ::testing::internal::CaptureStderr();
    QImage img = frame("proofread-edge-removed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_colour(img, pixel_of(-69.75, -50.25), colour6, "the other edges draw");
}

} // namespace
} // namespace vorn::proofread::test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vorn::Application::guard app;
    return RUN_ALL_TESTS();
}
