// The base of the in-process window tests: GTK on the virtual X server the test runs under,
// one application and Context per test program, and every window and dialog of a test
// destroyed after it.
#pragma once

#include "show/session.hh"
#include "show/window.hh"
#include "vorn-test/temp-dir.hh"

#include <gtest/gtest.h>

namespace vorn::show::test {

class WindowTestBase : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (support/with-display)";
        app = gtk_application_new("org.vornproject.Vorn.ShowTest", G_APPLICATION_NON_UNIQUE);
        ctx = std::make_shared<vorn::Context>(g_main_context_default(), G_APPLICATION(app));
    }
    static void TearDownTestSuite()
    {
        ctx->join();
        ctx.reset();
        g_object_unref(app);
    }
    void TearDown() override
    {
        if (win)
            gtk_widget_destroy(GTK_WIDGET(win));
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l))
            if (GTK_IS_DIALOG(l->data))
                gtk_widget_destroy(GTK_WIDGET(l->data));
        drain();
    }
    static void drain()
    {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    static inline GtkApplication* app = nullptr;
    static inline std::shared_ptr<vorn::Context> ctx;
    std::shared_ptr<Session> session;
    _MainWindow* win = nullptr;
    vorn::test::temp_dir dir;
};

} // namespace vorn::show::test
