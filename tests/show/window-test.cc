// The main window in-process, on the virtual X server the test runs under: template children,
// actions and accelerators, the start-up state per command line, failures shown in a dialog,
// and texts placed into markup as they are.
#include "show/app.hh"
#include "window-fixture.hh"

namespace {

using vorn::show::_MainWindow;
using vorn::show::Session;

class MainWindowTest : public vorn::show::test::WindowTestBase {
protected:
    _MainWindow* open(vorn::show::SessionArgs args)
    {
        session = std::make_shared<Session>(*ctx, std::move(args));
        win = static_cast<_MainWindow*>(
            g_object_new(vorn::show::window_get_type(), "cpp-ptr", session.get(), nullptr));
        gtk_widget_show(GTK_WIDGET(win));
        return win;
    }
    // Runs the loop until the Session has no data job running.
    void wait_idle()
    {
        for (int i = 0; i < 100000 && session->_busy; i++)
            g_main_context_iteration(nullptr, TRUE);
        ASSERT_FALSE(session->_busy);
    }
    std::vector<bool> enabled_modes()
    {
        std::vector<bool> out;
        GtkTreeModel* m = GTK_TREE_MODEL(win->display_modes);
        GtkTreeIter it;
        for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok;
             ok = gtk_tree_model_iter_next(m, &it)) {
            gboolean on = FALSE;
            gtk_tree_model_get(m, &it, 2, &on, -1);
            out.push_back(on);
        }
        return out;
    }
    GAction* action(const char* name)
    {
        return g_action_map_lookup_action(G_ACTION_MAP(win), name);
    }
    // The one message dialog over the window: its primary and secondary text.
    std::pair<std::string, std::string> dialog_texts()
    {
        std::pair<std::string, std::string> out;
        int n = 0;
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data))
                continue;
            n++;
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(l->data)), GTK_WINDOW(win));
            gchar *text = nullptr, *secondary = nullptr;
            g_object_get(l->data, "text", &text, "secondary-text", &secondary, nullptr);
            out = {text ? text : "", secondary ? secondary : ""};
            g_free(text);
            g_free(secondary);
        }
        EXPECT_EQ(n, 1);
        return out;
    }
};

TEST_F(MainWindowTest, StartsFromTheCommandLine)
{
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n#Vorn!1@root\n");
    auto b = dir.write("b.swc", "1 1 0 0 0 1 -1\n");
    open({.swc_files = {a}});
    for (void* child :
         {(void*)win->header_bar, (void*)win->canvas, (void*)win->spinner, (void*)win->spinner_img,
          (void*)win->xfunc_min, (void*)win->xfunc_max, (void*)win->node_info, (void*)win->paned,
          (void*)win->select_mode, (void*)win->frame_entry, (void*)win->btn_next_frame,
          (void*)win->display_modes, (void*)win->user_filter, (void*)win->users_list,
          (void*)win->commit_info, (void*)win->statusbar})
        EXPECT_NE(child, nullptr);
    EXPECT_STREQ(gtk_header_bar_get_title(win->header_bar), "Vorn");
    EXPECT_EQ(gtk_header_bar_get_subtitle(win->header_bar), a.string());
    EXPECT_EQ(enabled_modes(), (std::vector<bool>{false, true, true}));
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "result");
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->user_filter), ".all");
    wait_idle();
    EXPECT_EQ(session->_data_jobs, 1u) << "setting the mode chooser started no mode change";
    EXPECT_EQ(session->_mode, "result");
    EXPECT_EQ(session->_nodes.size(), 2u);
    EXPECT_TRUE(session->_data_ready);
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->select_mode)));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(win->frame_entry)))
        << "no jumps outside playback";
    gtk_widget_destroy(GTK_WIDGET(win));

    open({.swc_files = {a, b, a}, .diff_files = {b}});
    EXPECT_EQ(gtk_header_bar_get_subtitle(win->header_bar), a.string() + " ...");
    EXPECT_EQ(enabled_modes(), (std::vector<bool>{true, true, true}));
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "difference");
    wait_idle();
    EXPECT_EQ(session->_data_jobs, 1u);
    // Node 1 is in two shown files: the failure is shown, and the window stays usable.
    auto [text, secondary] = dialog_texts();
    EXPECT_EQ(text, "Failed to load data.");
    EXPECT_EQ(secondary, b.string() + ": dup node");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->select_mode)));
}

TEST_F(MainWindowTest, ActionsAndAccelerators)
{
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n");
    open({.swc_files = {a}});
    wait_idle();
    for (const char* name : {"hide-graph", "load-image", "xfunc-shrink", "xfunc-reset",
                             "run-script", "show-about-dialog", "close"})
        EXPECT_NE(action(name), nullptr) << name;
    EXPECT_FALSE(g_action_get_enabled(action("load-image")));
    EXPECT_FALSE(g_action_get_enabled(action("xfunc-shrink")));
    EXPECT_FALSE(g_action_get_enabled(action("xfunc-reset")));

    auto hidden = [&] {
        GVariant* st = g_action_get_state(action("hide-graph"));
        bool v = g_variant_get_boolean(st);
        g_variant_unref(st);
        return v;
    };
    EXPECT_FALSE(hidden());
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_e, GdkModifierType(0)));
    EXPECT_TRUE(hidden());
    EXPECT_TRUE(session->_hide_graph);
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_e, GdkModifierType(0)));
    EXPECT_FALSE(hidden());
    EXPECT_FALSE(session->_hide_graph);
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(0)));

    vorn::show::app_startup(app);
    auto accels = [&](const char* detailed) {
        gchar** list = gtk_application_get_accels_for_action(app, detailed);
        std::vector<std::string> out;
        for (gchar** p = list; *p; p++)
            out.emplace_back(*p);
        g_strfreev(list);
        return out;
    };
    EXPECT_EQ(accels("app.inspector"), std::vector<std::string>{"<Primary>i"});
    EXPECT_EQ(accels("win.show-about-dialog"), std::vector<std::string>{"F1"});
    EXPECT_EQ(accels("win.close"), std::vector<std::string>{"<Primary>w"});
    EXPECT_EQ(accels("app.quit"), std::vector<std::string>{"<Primary>q"});
    EXPECT_TRUE(g_action_map_lookup_action(G_ACTION_MAP(app), "inspector"));
}

TEST_F(MainWindowTest, ColourScriptModeAndItsFailure)
{
    auto a = dir.write("a.swc", "1 1 0 0 0 1 -1\n2 3 1 0 0 1 1\n");
    auto good = dir.write("good.lua", "return {node = function() return 1, 'red' end, "
                                      "link = function() return 1, 'blue' end}");
    auto bad = dir.write("bad.lua", "return {node = function() return 1, 'no' end, link = print}");
    open({.swc_files = {a}});
    wait_idle();
    session->set_mode_script(win, good.string());
    EXPECT_EQ(enabled_modes(), (std::vector<bool>{false, true, true, true}));
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "script");
    EXPECT_TRUE(session->_busy);
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(win->select_mode)));
    wait_idle();
    EXPECT_EQ(session->_data_jobs, 2u);
    EXPECT_EQ(session->_colors.size(), 2u);

    // The same mode again with another script: a new change, whose failure is shown.
    session->set_mode_script(win, bad.string());
    wait_idle();
    EXPECT_EQ(session->_data_jobs, 3u);
    EXPECT_EQ(enabled_modes().size(), 4u) << "the script row is added once";
    auto [text, secondary] = dialog_texts();
    EXPECT_EQ(secondary, "failed to parse returned color");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->select_mode)));
    EXPECT_TRUE(session->_data.points.empty());
}

TEST_F(MainWindowTest, MarkupTextsShowAsTheyAre)
{
    auto a = dir.write("a.swc", "1 1 0.5 0 0 1 -1\n2 3 1 0 0 1 1\n#Vorn!1@note=a<b&c\n");
    open({.swc_files = {a}});
    wait_idle();
    session->show_node_info(win, 1);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win->node_info)));
    std::string shown = gtk_label_get_text(win->node_info);
    EXPECT_NE(shown.find("@note=a<b&c"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(0.5, 0, 0)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/2"), std::string::npos) << shown;
    session->show_node_info(win, -1);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win->node_info)));

    std::vector<vorn::show::playback_helper::CommitRecord> infos(1);
    infos[0].info = {0, "a<b&c", 0, 0, vorn::delta_type::proofread_};
    std::string markup = Session::commit_info_markup(1, infos);
    gchar* text = nullptr;
    ASSERT_TRUE(pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, nullptr));
    std::string plain = text;
    g_free(text);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "1/1");
    EXPECT_NE(plain.find("author: a<b&c\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("type: proofread_"), std::string::npos) << plain;
    EXPECT_EQ(Session::commit_info_markup(0, infos), "0/1");
}

} // namespace
