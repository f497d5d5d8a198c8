// In-process window tests that draw: the Session's window on the virtual X server with Mesa's
// software OpenGL, frames rendered on demand and captured with ImageMagick's import.
#pragma once

#include "vorn-test/run-tool.hh"
#include "window-fixture.hh"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
// Last: the X11 headers define macros (None, Bool, Status) that clash with the names above.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace vorn::show::test {

struct rgb {
    int r, g, b;
    bool operator==(const rgb&) const = default;
};

// A window capture and where the canvas lies in it.
struct capture {
    GdkPixbuf* pix = nullptr;
    int x0 = 0, y0 = 0; // the canvas's top-left corner in the capture
    capture() = default;
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;
    capture(capture&& o) noexcept : pix(o.pix), x0(o.x0), y0(o.y0) { o.pix = nullptr; }
    ~capture()
    {
        if (pix)
            g_object_unref(pix);
    }
    // A pixel of the canvas at logical coordinates.
    rgb at(int x, int y) const
    {
        if (!pix)
            return {-1, -1, -1}; // the capture failed (and the test with it)
        const guchar* p = gdk_pixbuf_get_pixels(pix) + (y0 + y) * gdk_pixbuf_get_rowstride(pix) +
                          (x0 + x) * gdk_pixbuf_get_n_channels(pix);
        return {p[0], p[1], p[2]};
    }
};

class GlWindowTest : public WindowTestBase {
protected:
    // Runs the loop until pred holds, up to a bound; false when it never did.
    template <class Pred>
    static bool loop_until(Pred pred, int bound = 200000)
    {
        for (int i = 0; i < bound && !pred(); i++)
            g_main_context_iteration(nullptr, TRUE);
        return pred();
    }

    // Opens the window, waits for the data and for the canvas's GL set-up.
    void open(vorn::show::SessionArgs args)
    {
        session = std::make_shared<Session>(*ctx, std::move(args));
        win = static_cast<_MainWindow*>(
            g_object_new(vorn::show::window_get_type(), "cpp-ptr", session.get(), nullptr));
        gtk_widget_show(GTK_WIDGET(win));
        ASSERT_TRUE(loop_until([&] { return !session->_busy; }));
        ASSERT_TRUE(loop_until(
            [&] { return session->_prog_sort.prog != 0 || gtk_gl_area_get_error(win->canvas); }));
        ASSERT_EQ(gtk_gl_area_get_error(win->canvas), nullptr)
            << gtk_gl_area_get_error(win->canvas)->message;
    }
    // Renders one frame and waits until the X server has it.
    void frame()
    {
        auto before = session->_frames;
        gtk_gl_area_queue_render(win->canvas);
        ASSERT_TRUE(loop_until([&] { return session->_frames > before; }));
        drain();
        gdk_display_sync(gdk_display_get_default());
    }
    // Renders and captures the window with import, keeping the picture as
    // <build dir>/screenshots/<name>.png.
    capture shoot(const std::string& name)
    {
        frame();
        auto dir = std::filesystem::path(VORN_TEST_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(dir);
        auto file = dir / (name + ".png");
        auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win)));
        auto r = vorn::test::run_tool("import", {"-window", std::to_string(xid), file.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        capture c;
        GError* err = nullptr;
        c.pix = gdk_pixbuf_new_from_file(file.c_str(), &err);
        if (!c.pix) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
            return c;
        }
        gtk_widget_translate_coordinates(GTK_WIDGET(win->canvas), GTK_WIDGET(win), 0, 0, &c.x0,
                                         &c.y0);
        return c;
    }
    // The logical canvas point of a world point in the initial view: looking along -y with
    // +x up (so +z points right), half width r = √3/2 · extent.
    std::array<double, 2> project(const std::array<double, 3>& p, const std::array<double, 3>& c,
                                  double extent) const
    {
        const double r = std::sqrt(3.0) / 2 * extent;
        const double w = session->_w, h = session->_h;
        return {w / 2 + (p[2] - c[2]) * (w / 2) / r, h / 2 - (p[0] - c[0]) * (w / 2) / r};
    }
};

} // namespace vorn::show::test
