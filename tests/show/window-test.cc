// The main window in-process, on the virtual X server the test runs under: template children,
// actions and accelerators, the start-up state per command line, failures shown in a dialog,
// texts placed into markup as they are, and the playback controls.
#include "show/app.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn/timestamp.hh"
#include "window-fixture.hh"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

using vorn::show::_MainWindow;
using vorn::show::Session;

// Tests build on open(), which makes the Session and then the window over it, and on wait_idle(),
// which drives the main loop until the started job is done. The other helpers read the widgets of
// win, so they need open() first. What is checked between open() and wait_idle() is the state
// before any loop iteration made here.
class MainWindowTest : public vorn::show::test::WindowTestBase {
protected:
    // Overwrites both session and win. A test that opens a second window destroys the first one
    // itself, because TearDown destroys just the window that win points to at the end.
    _MainWindow* open(vorn::show::SessionArgs args)
    {
        session = std::make_shared<Session>(*ctx, std::move(args));
        // The property list is variadic, so it takes the raw pointer and must end with nullptr.
        // The fixture's shared_ptr keeps its hold on the Session while the window uses it.
        win = static_cast<_MainWindow*>(
            g_object_new(vorn::show::window_get_type(), "cpp-ptr", session.get(), nullptr));
        gtk_widget_show(GTK_WIDGET(win));
        return win;
    }
    // Runs the loop until the Session has no data job running.
    void wait_idle()
    {
        // With TRUE each iteration sleeps until some event source is ready instead of spinning.
        // The limit of 100000 therefore counts iterations, not time.
        for (int i = 0; i < 100000 && session->_busy; i++)
            g_main_context_iteration(nullptr, TRUE);
        // Still busy here means the iterations ran out. A fatal assertion returns from this helper
        // alone, so the calling test is marked failed but runs on.
        ASSERT_FALSE(session->_busy);
    }
    // The rows of the user filter: (label, id).
    std::vector<std::pair<std::string, std::string>> users()
    {
        std::vector<std::pair<std::string, std::string>> out;
        GtkTreeModel* m = GTK_TREE_MODEL(win->users_list);
        GtkTreeIter it;
        // Rows come in model order, so comparing the result with a list checks the order of the
        // entries as well as their contents.
        for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok;
             ok = gtk_tree_model_iter_next(m, &it)) {
            gchar *name = nullptr, *id = nullptr;
            // For string columns the model hands out copies, which is why both are freed below; -1
            // ends the list of columns. A null string becomes an empty one in the result.
            gtk_tree_model_get(m, &it, 0, &name, 1, &id, -1);
            out.emplace_back(name ? name : "", id ? id : "");
            g_free(name);
            g_free(id);
        }
        return out;
    }
    // The flag in column 2 of each mode row, in row order. The length of the result is the number
    // of rows, which the script test uses to see that a row was added.
    std::vector<bool> enabled_modes()
    {
        std::vector<bool> out;
        GtkTreeModel* m = GTK_TREE_MODEL(win->display_modes);
        GtkTreeIter it;
        for (bool ok = gtk_tree_model_get_iter_first(m, &it); ok;
             ok = gtk_tree_model_iter_next(m, &it)) {
            // GTK writes a gboolean, which is an int and wider than bool, so it needs a variable
            // of that type before it goes into the vector.
            gboolean on = FALSE;
            gtk_tree_model_get(m, &it, 2, &on, -1);
            out.push_back(on);
        }
        return out;
    }
    // Gives a borrowed pointer that must not be unreferenced, or null when the window has no
    // action of that name.
    GAction* action(const char* name)
    {
        return g_action_map_lookup_action(G_ACTION_MAP(win), name);
    }
    // The one message dialog over the window: its primary and secondary text.
    std::pair<std::string, std::string> dialog_texts()
    {
        // Fails the test unless exactly one message dialog is open. With none the texts stay
        // empty, and with several those of the last one visited are returned.
        std::pair<std::string, std::string> out;
        int n = 0;
        // The list belongs to the caller but the windows in it do not, so each step frees one link
        // and moves to the next.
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

// Opens two windows in turn: one file that loads, then several files with a diff file, whose load
// fails on a repeated node.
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
    // These checks come before wait_idle(), so the title, subtitle and choosers must be right
    // without waiting for the load job to be reported.
    EXPECT_STREQ(gtk_header_bar_get_title(win->header_bar), "Vorn");
    EXPECT_EQ(gtk_header_bar_get_subtitle(win->header_bar), a.string());
    // The first flag is what differs between the two launches: off here without diff files, on
    // below where one is given. The chosen mode differs with it, "result" here and "difference"
    // there.
    EXPECT_EQ(enabled_modes(), (std::vector<bool>{false, true, true}));
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "result");
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->user_filter), ".all");
    wait_idle();
    // The load itself is the one job. Had setting the chooser's start value been taken for a
    // user's choice, the count would be 2.
    EXPECT_EQ(session->_data_jobs, 1u) << "setting the mode chooser started no mode change";
    EXPECT_EQ(session->_mode, "result");
    EXPECT_EQ(session->_nodes.size(), 2u);
    EXPECT_TRUE(session->_data_ready);
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->select_mode)));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(win->frame_entry)))
        << "no jumps outside playback";
    // The next open() overwrites win, after which nothing here could reach this window to destroy
    // it.
    gtk_widget_destroy(GTK_WIDGET(win));

    open({.swc_files = {a, b, a}, .diff_files = {b}});
    EXPECT_EQ(gtk_header_bar_get_subtitle(win->header_bar), a.string() + " ...");
    EXPECT_EQ(enabled_modes(), (std::vector<bool>{true, true, true}));
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "difference");
    wait_idle();
    // The count belongs to the new Session, so it starts again, and a load that fails still counts
    // as one job.
    EXPECT_EQ(session->_data_jobs, 1u);
    // Node 1 is in two shown files: the failure is shown, and the window stays usable.
    auto [text, secondary] = dialog_texts();
    EXPECT_EQ(text, "Failed to load data.");
    // File a brings node 1 first, so the message names b, which repeats it, and not the second
    // mention of a at the end of the list.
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
    // These three exist from the start but are disabled, even with a file loaded.
    EXPECT_FALSE(g_action_get_enabled(action("load-image")));
    EXPECT_FALSE(g_action_get_enabled(action("xfunc-shrink")));
    EXPECT_FALSE(g_action_get_enabled(action("xfunc-reset")));

    auto hidden = [&] {
        // The state comes back as a reference owned by the caller, so it is released once the
        // boolean has been read.
        GVariant* st = g_action_get_state(action("hide-graph"));
        bool v = g_variant_get_boolean(st);
        g_variant_unref(st);
        return v;
    };
    EXPECT_FALSE(hidden());
    // The return value tells whether some accelerator took the key. Plain "e" toggles: hidden goes
    // from false to true and back on the second press, and the Session's _hide_graph must follow
    // the action's state both times.
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_e, GdkModifierType(0)));
    EXPECT_TRUE(hidden());
    EXPECT_TRUE(session->_hide_graph);
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_e, GdkModifierType(0)));
    EXPECT_FALSE(hidden());
    EXPECT_FALSE(session->_hide_graph);
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(win), GDK_KEY_r, GdkModifierType(0)));

    // The fixture creates the application without running it, so the start-up function is called
    // by hand before the application's accelerators are read. The plain keys above worked without
    // it.
    vorn::show::app_startup(app);
    auto accels = [&](const char* detailed) {
        // The result is a newly allocated array ended by a null pointer, which the loop stops at;
        // g_strfreev frees the strings and the array.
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
    // The row is added and chosen within the call itself, before the loop runs again. The job is
    // already marked busy and the chooser is insensitive until it ends.
    EXPECT_EQ(enabled_modes(), (std::vector<bool>{false, true, true, true}));
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "script");
    EXPECT_TRUE(session->_busy);
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(win->select_mode)));
    wait_idle();
    // One job for the load and one for the script mode.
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
    // The failed change leaves no points behind, so the drawing of the earlier, good script is not
    // kept under the new one.
    EXPECT_TRUE(session->_data.points.empty());
}

TEST_F(MainWindowTest, MarkupTextsShowAsTheyAre)
{
    // The note holds "<" and "&", which have a meaning in Pango markup and would make it invalid
    // if they were inserted unescaped.
    auto a = dir.write("a.swc", "1 1 0.5 0 0 1 -1\n2 3 1 0 0 1 1\n#Vorn!1@note=a<b&c\n");
    open({.swc_files = {a}});
    wait_idle();
    session->show_node_info(win, 1);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win->node_info)));
    // gtk_label_get_text gives the text with the markup already resolved, so finding "a<b&c" in it
    // shows that the characters were escaped exactly once.
    std::string shown = gtk_label_get_text(win->node_info);
    EXPECT_NE(shown.find("@note=a<b&c"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(0.5, 0, 0)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/2"), std::string::npos) << shown;
    // A node id of -1 stands for no node and hides the label.
    session->show_node_info(win, -1);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(win->node_info)));

    std::vector<vorn::show::playback_helper::CommitRecord> infos(1);
    infos[0].info = {0, "a<b&c", 0, 0, vorn::delta_type::proofread_};
    std::string markup = Session::commit_info_markup(1, infos);
    gchar* text = nullptr;
    // Parsing fails on a bare "<" or "&" from the author's name, and the parsed text must give
    // that name back unchanged.
    ASSERT_TRUE(pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, nullptr));
    std::string plain = text;
    g_free(text);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "1/1");
    EXPECT_NE(plain.find("author: a<b&c\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("type: proofread_"), std::string::npos) << plain;
    // Position 0 lies before the first commit, so no record is described although one exists: just
    // the position and the total.
    EXPECT_EQ(Session::commit_info_markup(0, infos), "0/1");
}

TEST_F(MainWindowTest, PlaybackControls)
{
    using T = vorn::delta_type;
    using vorn::test::at;
    const std::string repo = (dir / "five.repo").string();
    const std::uint64_t t0 = 1'700'000'000'000ull;
    {
        // The builder lives in a block of its own, so the archive is closed and the builder gone
        // before the window opens the file.
        vorn::test::archive_builder b(repo);
        // Five commits by three authors: bob has 1 and 5, ann 2 and 4, cy 3. The first adds nodes
        // 1 to 3, the second a fourth node, and the third marks node 1 as root. The jumps and the
        // user filter below rely on this order.
        b.add("bob", t0, vorn::test::edge({}, {}, {at(0, 0, 0), at(100, 0, 0), at(100, 80, 0)}));
        b.add("ann", t0 + 60'000, vorn::test::edge({2, 0}, {}, {{}, at(150, 40, 30)}));
        b.add("cy", t0 + 120'000, vorn::delta<T::add_prop_>{{1, 0}, {}, "root=n1"});
        b.add("ann", t0 + 180'000, vorn::delta<T::proofread_>{{3}});
        b.add("bob", t0 + 240'000, vorn::test::edge({}, {}, {at(-50, 20, 0), at(-50, 60, 0)}));
        b.close();
    }
    open({.repo_file = repo, .playback = true});
    EXPECT_EQ(gtk_header_bar_get_subtitle(win->header_bar), repo);
    EXPECT_STREQ(gtk_combo_box_get_active_id(win->select_mode), "difference");
    wait_idle();
    // Each author appears once, although bob and ann commit twice, and in alphabetical order,
    // although bob commits first. The entry for all users stays on top.
    EXPECT_EQ(users(), (std::vector<std::pair<std::string, std::string>>{
                           {"All users", ".all"}, {"ann", "ann"}, {"bob", "bob"}, {"cy", "cy"}}));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(win->commit_info)));
    // Playback starts before the first commit, with no nodes; nothing of the archive is shown
    // until a jump.
    EXPECT_STREQ(gtk_label_get_text(win->commit_info), "0/5");
    EXPECT_TRUE(session->_nodes.empty());
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->frame_entry)));

    // "Jump to" 3: the third commit shown, its record (index 2) described.
    gtk_entry_set_text(win->frame_entry, "3");
    gtk_button_clicked(GTK_BUTTON(win->btn_jump_to));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(win->frame_entry))) << "insensitive meanwhile";
    wait_idle();
    char when[64];
    char* end = vorn::timestamp_to_chars(when, when + sizeof when, t0 + 120'000, false);
    ASSERT_NE(end, nullptr);
    // The end pointer bounds the time text in the buffer, so the string is built from both
    // pointers. The expected time goes through the formatting function too, instead of being
    // written out here.
    EXPECT_EQ(std::string(gtk_label_get_text(win->commit_info)),
              "3/5\nauthor: cy\ntime: " + std::string(when, end) + "\ntype: add_prop_");
    EXPECT_EQ(session->_playback->_nodes_ver, 3u);
    // Three nodes from commit 1 and one from commit 2; commit 3 adds none but changes node 1,
    // hence its root flag and its Chg state.
    EXPECT_EQ(session->_nodes.size(), 4u);
    EXPECT_TRUE(session->_nodes.at(1).root);
    EXPECT_EQ(session->_nodes.at(1).state, vorn::show::DiffState::Chg);
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->frame_entry)));

    // Drawn: the window as a picture to look at.
    for (int i = 0; i < 50 && session->_frames == 0; i++)
        g_main_context_iteration(nullptr, TRUE);
    drain();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    GdkPixbuf* pic =
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_NE(pic, nullptr);
    std::filesystem::create_directories(VORN_TEST_BINARY_DIR "/screenshots");
    EXPECT_TRUE(gdk_pixbuf_save(pic, VORN_TEST_BINARY_DIR "/screenshots/show-playback-3.png", "png",
                                nullptr, nullptr));
    g_object_unref(pic);

    // Next by user: ann's next commit after 3 is 4; then bob's is 5; then none.
    gtk_combo_box_set_active_id(win->user_filter, "ann");
    // The filter decides what "next" means: from 3 it leads to 4 for ann, whose earlier commit 2
    // lies behind.
    gtk_button_clicked(GTK_BUTTON(win->btn_next_frame));
    wait_idle();
    EXPECT_EQ(session->_playback->_nodes_ver, 4u);
    gtk_combo_box_set_active_id(win->user_filter, "bob");
    gtk_button_clicked(GTK_BUTTON(win->btn_next_frame));
    wait_idle();
    EXPECT_EQ(std::string(gtk_label_get_text(win->commit_info)).substr(0, 4), "5/5\n");
    // Locate centres on the box of the commit shown.
    session->locate(win);
    // Commit 5 adds points at (-50, 20, 0) and (-50, 60, 0), so the middle of their box is (-50,
    // 40, 0).
    EXPECT_EQ(session->_cam_center[0], -50);
    EXPECT_EQ(session->_cam_center[1], 40);
    EXPECT_EQ(session->_cam_center[2], 0);
    // The box is 40 long in y and flat in x and z. The factor is half the square root of 3, giving
    // about 34.64, unless the Session's minimum distance is larger.
    EXPECT_DOUBLE_EQ(session->_cam_dist, std::max(session->_min_dist, 0.8660254037844386 * 40));
    // Back to the start: an empty map and "0/5" alone.
    gtk_button_clicked(GTK_BUTTON(win->btn_jump_begin));
    wait_idle();
    EXPECT_STREQ(gtk_label_get_text(win->commit_info), "0/5");
    EXPECT_TRUE(session->_nodes.empty());
}

// A jump that fails (here: the archive was rewritten after it was read) shows its message,
// leaves nothing shown and the controls usable.
TEST_F(MainWindowTest, PlaybackJumpFailure)
{
    using vorn::test::at;
    const std::string repo = (dir / "two.repo").string(), other = (dir / "other.repo").string();
    // The two archives differ just in the author of the second commit, ann or eve, so one can take
    // the other's place with the same number of commits.
    for (const auto& [path, who] : {std::pair{repo, "ann"}, std::pair{other, "eve"}}) {
        vorn::test::archive_builder b(path);
        b.add("ann", 1, vorn::test::edge({}, {}, {at(0, 0, 0), at(10, 0, 0)}));
        b.add(who, 2, vorn::test::edge({}, {}, {at(0, 5, 0), at(10, 5, 0)}));
        b.close();
    }
    open({.repo_file = repo, .playback = true});
    wait_idle();
    gtk_entry_set_text(win->frame_entry, "2");
    gtk_button_clicked(GTK_BUTTON(win->btn_jump_to));
    wait_idle();
    // The first jump works and reads both commits from the original archive, which the later jump
    // is compared against.
    EXPECT_EQ(std::string(gtk_label_get_text(win->commit_info)).substr(0, 4), "2/2\n");
    gtk_button_clicked(GTK_BUTTON(win->btn_jump_begin));
    wait_idle();
    // Back to 2: commit 1 is read again, now with another author.
    session->_playback->_archive.emplace(other.c_str(), true);
    // The entry still holds "2" from the first jump.
    gtk_button_clicked(GTK_BUTTON(win->btn_jump_to));
    wait_idle();
    auto [text, secondary] = dialog_texts();
    EXPECT_EQ(text, "Failed to jump to the commit.");
    EXPECT_EQ(secondary, "playback: commit file changed since it was read");
    // The failed jump ends at the start position, not at commit 1 or a half-applied commit 2.
    EXPECT_STREQ(gtk_label_get_text(win->commit_info), "0/2");
    EXPECT_TRUE(session->_nodes.empty());
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(win->frame_entry)));
}

// A file that is no archive fails the load with a message; the window stays.
TEST_F(MainWindowTest, PlaybackOfANonArchive)
{
    auto bad = dir.write("bad.repo", std::string(4096, 'x'));
    open({.repo_file = bad.string(), .playback = true});
    wait_idle();
    auto [text, secondary] = dialog_texts();
    EXPECT_EQ(text, "Failed to load data.");
    // The reason must be given, but its wording is left open.
    EXPECT_FALSE(secondary.empty());
    // No playback object remains after the failed load, so code that runs after it must allow for
    // null.
    EXPECT_EQ(session->_playback, nullptr);
}

} // namespace
