// Lua scripts driving the window in-process: the report of their outcome, the functions of
// "vorn" with their argument errors and results, screenshots read back with python3's PIL, the
// window going while a script runs; and batch runs of the real program with their exit status.
#include "gl-fixture.hh"
#include "show/script.hh"
#include "vorn-test/archive-fixture.hh"
#include "vorn-test/model-fixture.hh"
#include "vorn/nrrd-output.hh"

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

using vorn::show::test::GlWindowTest;
using vorn::test::run_tool;

// Three nodes in the plane y = 0: 1 (0,0,0) root - 2 (0,0,100) - 3 (60,0,100), red; 3 is a
// terminal marked done, 1 a root without a state.
const char* const base_swc =
    "1 1 0 0 0 1 -1\n2 1 0 0 100 1 1\n3 1 60 0 100 1 2\n#Vorn!1@root\n#Vorn!3@state=end\n";

// The plain text of Pango markup.
std::string plain(const char* markup)
{
    // The length of -1 makes Pango read up to the terminating zero. On success the text is a new
    // allocation that belongs to the caller, so it is copied into a string and freed. On failure
    // the function returns early with a readable message, which then shows up in the failing
    // comparison instead of crashing it.
    char* text = nullptr;
    if (!pango_parse_markup(markup, -1, 0, nullptr, &text, nullptr, nullptr))
        return std::string("unparsable markup: ") + markup;
    std::string s(text);
    g_free(text);
    return s;
}

// The lines "name<TAB>text" that a test script wrote, by name.
std::map<std::string, std::string> read_results(const std::filesystem::path& file)
{
    // A value with a line break in it would be cut: its later lines become names of their own.
    // When a name was written twice, the last value wins.
    std::map<std::string, std::string> r;
    std::istringstream in(vorn::test::read_file(file));
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        // A line without a tab is kept as a name with an empty value. substr(0, npos) then takes
        // the whole line, so nothing is lost from the name.
        r[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return r;
}

// What every test script starts with: out(name, value) writes one result line, and
// try(name, f) the error text of f, or "ok" when it returned.
std::string prelude(const std::filesystem::path& out)
{
    return "local OUT = io.open('" + out.string() +
           "', 'w')\n"
           "local function out(name, v) OUT:write(name, '\\t', tostring(v), '\\n') OUT:flush() "
           "end\n"
           "local function try(name, f) local ok, e = pcall(f) out(name, ok and 'ok' or e) end\n";
}

// Adds to the window fixture a way to run one Lua script to its end and to look at what it left:
// the lines in the results file, the dialog, and the session's fields. A script always gets the
// same file name, because the expected error messages contain its path.
class ScriptTest : public GlWindowTest {
protected:
    // Also called between the cases of one test.
    void TearDown() override
    {
        // The window is taken down by the base class first, and the extra reference goes last.
        // Both pointers are cleared, so the call that the test framework makes at the end of the
        // test finds nothing left to release after a case has already called this.
        GlWindowTest::TearDown();
        win = nullptr;
        if (held)
            g_object_unref(held);
        held = nullptr;
    }
    // Opens the window on the fixture with the script, whose end is waited for. With before,
    // the script is started after it has run instead of after the data have been loaded.
    void run_script(const std::string& body, vorn::show::SessionArgs args = {},
                    const std::function<void()>& before = {})
    {
        // The file is written anew on each call, with the prelude in front. A test may therefore
        // run several scripts in turn, provided it calls TearDown() between them.
        auto script = dir.write("script.lua", prelude(results_file()) + body);
        if (args.swc_files.empty())
            args.swc_files = {dir.write("a.swc", base_swc)};
        // Only one of the two ways to start is used: either the session gets the script with its
        // arguments, or, with a before step, start_script() is called below. Setting both would
        // ask for two runs.
        if (!before)
            args.script_file = script.string();
        open(std::move(args));
        // Kept alive for the checks when the script closes the window.
        held = G_OBJECT(g_object_ref(win));
        if (before) {
            before();
            session->start_script(win, script.string());
        }
        // When the session starts the script itself, _script may still be unset at first, hence
        // the null check. An ASSERT in a helper only returns from the helper, so the test goes on
        // after a timeout and its own checks have to fail.
        ASSERT_TRUE(loop_until([&] { return session->_script && !session->_script->running; }));
        // The end of the script and the showing of its report are separate steps: pending events
        // are handled here so that dialog_text() finds the dialog.
        drain();
    }
    std::filesystem::path results_file() const { return dir.path() / "results.txt"; }
    std::map<std::string, std::string> results() const { return read_results(results_file()); }
    // The plain text of the one message dialog shown, or "no dialog".
    static std::string dialog_text()
    {
        std::string text = "no dialog";
        // g_list_delete_link() frees the current cell and returns the rest, so the list is
        // released while it is walked. For that reason the loop must run to its end. If several
        // dialogs were visible, the text of the last one would be returned.
        for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)))
                continue;
            gchar* t = nullptr;
            gboolean markup = FALSE;
            // The text property comes back as a copy that must be freed. Whether it is markup is
            // asked too, since a report with markup has to be parsed before it can be compared,
            // while plain text containing '<' must not be parsed.
            g_object_get(l->data, "text", &t, "use-markup", &markup, nullptr);
            text = markup ? plain(t) : std::string(t);
            g_free(t);
        }
        return text;
    }
    // Runs python3's PIL on the program, whose standard output is returned.
    std::string pil(const std::string& program)
    {
        // The import is put in front of the program, so callers use Image directly. A non-zero
        // exit is recorded as a failure with python's error output, yet whatever was printed is
        // still returned.
        auto r = run_tool("/usr/bin/python3", {"-c", "from PIL import Image\n" + program});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    std::filesystem::path cube_file()
    {
        // A cube of 32 voxels along each side, all of value 200, written as NRRD into the test's
        // directory. The fill covers 32 slices of zstride bytes each, the whole block and not just
        // the first slice.
        vorn::cube c(vorn::cube_type::u8, {32, 32, 32});
        auto v = c.view();
        std::memset(v.data(), 200, v.zstride() * 32);
        std::ostringstream out;
        vorn::nrrd_output(out, false).finish(c);
        return dir.write("cube.nrrd", out.str());
    }

    // An extra reference to the window of run_script(), or null. It keeps the object readable
    // after a script has closed the window, and TearDown() gives it back.
    GObject* held = nullptr;
};

TEST_F(ScriptTest, ReportsTheOutcome)
{
    struct report_case {
        const char* body;
        std::string report;
    };
    const report_case cases[] = {
        {"", "Success"},
        {"return 42, 'done'\n", "Success. Returned:\n0: 42\n1: done"},
        {"return {}\n", "Success. Returned:\ntable"},
        {"return false\n", "Success. Returned:\nfalse"},
        // Lua's text is shown as it is, never taken for markup.
        {"return '<b>a & b</b>'\n", "Success. Returned:\n<b>a & b</b>"},
        {"\nerror('boom')\n",
         "Failed. Error msg:\n" + (dir.path() / "script.lua").string() + ":5: boom"},
        {"vorn.seek(1)\n", "Failed. Error msg:\n" + (dir.path() / "script.lua").string() +
                               ":4: not in playback mode"},
        {"x = = 1\n", "Failed. Error msg:\n" + (dir.path() / "script.lua").string() +
                          ":4: unexpected symbol near '='"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        run_script(c.body);
        EXPECT_EQ(dialog_text(), c.report);
        // Each case needs a fresh window: the dialog of the case before would otherwise still be
        // among the toplevels and could be read as this one's report.
        TearDown();
    }
}

TEST_F(ScriptTest, RefusesMissingFilesPrecompiledChunksAndASecondScript)
{
    vorn::show::SessionArgs args{.swc_files = {dir.write("a.swc", base_swc)}};
    open(std::move(args));
    session->start_script(win, (dir.path() / "missing.lua").string());
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
    drain();
    // With no file there is no Lua message with a path and line, so the report carries this text
    // instead.
    EXPECT_EQ(dialog_text(), "Failed. Error msg:\nlua_error 6");
    TearDown();

    // A chunk that Lua precompiled is not run: only text is.
    auto dumper = dir.write("dump.lua", "local f = io.open('" + (dir.path() / "chunk").string() +
                                            "', 'wb') f:write(string.dump(function() "
                                            "return 1 end)) f:close()\n");
    // The dumper runs as a script of its own, without the prelude, and leaves the compiled
    // function in the file "chunk". Its success is asserted, because otherwise the next step would
    // only test a missing file.
    open({.swc_files = {dir.write("a.swc", base_swc)}});
    session->start_script(win, dumper.string());
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
    drain();
    ASSERT_EQ(dialog_text(), "Success");
    TearDown();
    open({.swc_files = {dir.write("a.swc", base_swc)}});
    session->start_script(win, (dir.path() / "chunk").string());
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
    drain();
    EXPECT_NE(dialog_text().find("attempt to load a binary chunk"), std::string::npos)
        << dialog_text();
    TearDown();

    // While one runs, a second start is refused with a dialog; once it has ended, a new one
    // starts with a helper of its own.
    auto waiter =
        dir.write("wait.lua", "while not io.open('" + (dir.path() / "go").string() + "') do end\n");
    // The waiting script spins until the file "go" exists. The test thus decides when it ends, and
    // the second start is certain to come while the first still runs.
    open({.swc_files = {dir.write("a.swc", base_swc)}});
    session->start_script(win, waiter.string());
    auto first = session->_script;
    session->start_script(win, waiter.string());
    drain();
    EXPECT_EQ(dialog_text(), "A script is running already.");
    // The refused start must leave the running script in place, not replace it by a second one.
    EXPECT_EQ(session->_script, first);
    // The refusal's dialog is removed so that the next dialog_text() can only find the report of
    // the first script.
    for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l))
        if (GTK_IS_MESSAGE_DIALOG(l->data))
            gtk_widget_destroy(GTK_WIDGET(l->data));
    dir.write("go", "");
    ASSERT_TRUE(loop_until([&] { return !first->running; }));
    drain();
    EXPECT_EQ(dialog_text(), "Success");
    // "go" still exists, so this third start ends at its first look. It shows that a finished
    // script no longer blocks a new one.
    session->start_script(win, waiter.string());
    EXPECT_NE(session->_script, first);
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
}

TEST_F(ScriptTest, TheMenuRunsTheChosenScript)
{
    auto script = dir.write("menu.lua", "return 'from the menu'\n");
    open({.swc_files = {dir.write("a.swc", base_swc)}});
    // The chooser runs modally: answered from the loop it runs, once it is shown.
    struct chooser {
        std::string file;
        bool set = false, answered = false;
    } c{script.string()};
    // The state lives on this function's stack and the timer holds a pointer to it, so the timer
    // must be gone before the function returns. A callback without captures is needed, as GLib
    // takes a plain function pointer.
    guint tick = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto* ch = static_cast<chooser*>(data);
            for (GList* l = gtk_window_list_toplevels(); l; l = g_list_delete_link(l, l)) {
                // Once the chooser is answered, the remaining windows are skipped with continue
                // rather than break, so that the rest of the list is still freed.
                if (ch->answered || !GTK_IS_FILE_CHOOSER_DIALOG(l->data) ||
                    !gtk_widget_get_visible(GTK_WIDGET(l->data)) ||
                    std::strcmp(gtk_window_get_title(GTK_WINDOW(l->data)), "Open Script") != 0)
                    continue;
                auto* fc = GTK_FILE_CHOOSER(l->data);
                // It takes at least two ticks: the first one sets the file, and a later one
                // answers when the chooser reports that very file back. Until then the name can be
                // null or another one, and accepting would open the wrong file or none.
                if (!ch->set) {
                    gtk_file_chooser_set_filename(fc, ch->file.c_str());
                    ch->set = true;
                    continue;
                }
                // Once the chooser has taken the file in, it is opened.
                gchar* f = gtk_file_chooser_get_filename(fc);
                if (f && ch->file == f) {
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_ACCEPT);
                    ch->answered = true;
                }
                g_free(f);
            }
            return ch->answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        &c);
    // This returns only after the modal chooser has closed, so the timer has done its work by then
    // and the script has already been handed to the session.
    g_action_group_activate_action(G_ACTION_GROUP(win), "run-script", nullptr);
    // An answered timer has removed itself by its return value. Removing it again would name a
    // source that no longer exists, so this is done only when it is still ticking.
    if (!c.answered)
        g_source_remove(tick);
    ASSERT_TRUE(c.answered);
    ASSERT_TRUE(session->_script);
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
    drain();
    EXPECT_EQ(dialog_text(), "Success. Returned:\nfrom the menu");
}

TEST_F(ScriptTest, ArgumentErrors)
{
    // Each call through a Lua function, so that Lua names the function in its message.
    const std::pair<const char*, const char*> cases[] = {
        {"vorn.commit_infos(1)", "wrong number of arguments"},
        {"vorn.commit_infos()", "not in playback mode"},
        {"vorn.stats(1)", "wrong number of arguments"},
        {"vorn.seek()", "wrong number of arguments"},
        {"vorn.seek('x')", "not in playback mode"},
        {"vorn.screenshot()", "wrong number of arguments"},
        {"vorn.screenshot({})", "bad argument #1 to 'screenshot' (is not a string)"},
        {"vorn.screenshot_raw('a', 'b')", "wrong number of arguments"},
        {"vorn.screenshot_raw({})", "bad argument #1 to 'screenshot_raw' (is not a string)"},
        {"vorn.mode()", "wrong number of arguments"},
        {"vorn.mode({})", "bad argument #1 to 'mode' (is not a string)"},
        {"vorn.mode('script')", "bad argument #1 to 'mode' (invalid mode)"},
        {"vorn.mode('nonsense')", "bad argument #1 to 'mode' (invalid mode)"},
        {"vorn.hide()", "wrong number of arguments"},
        {"vorn.hide(1)", "bad argument #1 to 'hide' (is not a boolean)"},
        {"vorn.auto_close(1)", "wrong number of arguments"},
        {"vorn.resize(1)", "wrong number of arguments"},
        {"vorn.resize(1, 2, 3, 4)", "wrong number of arguments"},
        {"vorn.resize(1.5, 2)", "bad argument #1 to 'resize' (is not an integer)"},
        {"vorn.resize(1, 'x')", "bad argument #2 to 'resize' (is not an integer)"},
        {"vorn.resize(1, 2, 0.5)", "bad argument #3 to 'resize' (is not an integer)"},
        {"vorn.sphere(1)", "wrong number of arguments"},
        {"vorn.camera()", "wrong number of arguments"},
        {"vorn.camera(1)", "bad argument #1 to 'camera' (is not a table)"},
        {"vorn.camera({center = 1})", "bad argument #1 to 'camera' (center is not a table)"},
        {"vorn.camera({eye = 'x'})", "bad argument #1 to 'camera' (eye is not a table)"},
        {"vorn.camera({up = {1, 2}})", "bad argument #1 to 'camera' (up has invalid value)"},
        {"vorn.camera({offset = {1, 'x'}})",
         "bad argument #1 to 'camera' (offset has invalid value)"},
        {"vorn.camera({eye = {0, 0, 0}})", "bad argument #1 to 'camera' (eye has invalid value)"},
        {"vorn.load_image()", "wrong number of arguments"},
        {"vorn.load_image('x')", "no image channel available"},
        {"vorn.contrast(1)", "wrong number of arguments"},
        {"vorn.contrast('a', 1)", "no image channel available"},
        {"vorn.dark()", "wrong number of arguments"},
        {"vorn.dark('yes')", "bad argument #1 to 'dark' (is not a boolean)"},
        {"vorn.mesh(1)", "wrong number of arguments"},
        {"vorn.mesh({}, 'red')", "bad argument #1 to 'mesh' (is not a string)"},
        {"vorn.mesh('a.obj', {})", "bad argument #2 to 'mesh' (is not a string)"},
        {"vorn.mesh('a.obj', 'no colour')", "bad argument #2 to 'mesh' (color cannot be parsed)"},
        {"vorn.mesh('/nonexistent/a.obj', 'red')", "Failed to open"},
    };
    std::string body;
    for (std::size_t i = 0; i < std::size(cases); i++)
        body += "try('" + std::to_string(i) + "', function() " + cases[i].first + " end)\n";
    run_script(body);
    auto r = results();
    const std::string prefix = (dir.path() / "script.lua").string() + ":";
    for (std::size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].first);
        // A result that was never written reads as an empty string here, which fails the check of
        // the prefix instead of passing unnoticed.
        const std::string& got = r[std::to_string(i)];
        // Lua puts the script's file and line in front of each.
        EXPECT_EQ(got.rfind(prefix + std::to_string(i + 4) + ": ", 0), 0u) << got;
        EXPECT_NE(got.find(cases[i].second), std::string::npos) << got;
    }
    EXPECT_EQ(dialog_text(), "Success") << "a failed mesh read shows no dialog of its own";
    // Four of the cases tried to add a mesh, the last one with good arguments but no file to read.
    // None of them may leave an entry behind.
    EXPECT_TRUE(session->_meshes.empty());
}

TEST_F(ScriptTest, ResultsAndWhatTheCallsChange)
{
    auto obj =
        dir.write("m.obj", "v 0 0 0\nv 10 0 0\nv 0 10 0\nvn 0 0 1\nvn 0 0 1\nvn 0 0 1\nf 1 2 3\n");
    auto colours = dir.write("colours.lua", "return {node = function(a) return 2, 'green' end, "
                                            "link = function(a) return 2, 'blue' end}\n");
    auto bad_colours = dir.write("bad.lua", "return 1\n");
    // The script writes 'ok' after a call simply because it got that far: an error would end it,
    // leave the later names out of the results and change the report. Only calls that should fail
    // are wrapped in try().
    run_script(R"(
local s = vorn.stats()
out('stats', string.format('%d %d %d %d %d %d', s.loops, s.nodes, s.nodes_raw, s.terms,
                           s.terms_raw, s.terms_good))
local sp = vorn.sphere()
out('sphere', string.format('%g %g %g %g', sp[1], sp[2], sp[3], sp.radius))
vorn.camera({eye = {0, 0, 500}, center = {1, 2, 3}, up = {0, 1, 0}, offset = {3.9, -2.9}})
vorn.camera({})
vorn.hide(true)
vorn.hide(true)
out('mode0', pcall(vorn.mode, 'result'))
vorn.mode('reconstruction')
out('mode1', 'ok')
vorn.mode('script:)" +
               colours.string() +
               R"(')
out('mode2', 'ok')
try('mode3', function() vorn.mode('script:)" +
               bad_colours.string() + R"(') end)
vorn.mesh(')" + obj.string() +
               R"(', 'rgba(255, 0, 0, 0.5)')
out('meshes', 'one')
vorn.dark(true)
vorn.resize(600, 400)
)");
    auto r = results();
    EXPECT_EQ(r["stats"], "0 3 3 2 1 1") << "root and end are terminals; only 3 has a state";
    // The nodes span 60 in x, 0 in y and 100 in z, so the centre is (30, 0, 50). The radius is
    // half the longest side, 100 / 2 = 50, not half the diagonal, which would be about 58.3.
    EXPECT_EQ(r["sphere"], "30 0 50 50");
    // The eye is taken relative to the centre: (0, 0, 500) gives distance 500 and direction (0, 0,
    // 1) although the centre is (1, 2, 3). The empty table passed afterwards changed none of these
    // values.
    EXPECT_EQ(session->_cam_dist, 500);
    EXPECT_EQ(session->_cam_dir, (vorn::show::vec3{0, 0, 1}));
    EXPECT_EQ(session->_cam_center, (vorn::show::vec3{1, 2, 3}));
    EXPECT_EQ(session->_cam_up, (vorn::show::vec3{0, 1, 0}));
    EXPECT_EQ(session->_offset, (std::array<int, 2>{3, -2})) << "truncated toward zero";
    // The script hid the graph twice and it is still hidden, so the call sets the state and does
    // not toggle it.
    EXPECT_TRUE(session->_hide_graph);
    GVariant* st = g_action_group_get_action_state(G_ACTION_GROUP(win), "hide-graph");
    EXPECT_TRUE(g_variant_get_boolean(st)) << "the menu item follows";
    g_variant_unref(st);
    EXPECT_EQ(r["mode0"], "true");
    EXPECT_EQ(r["mode1"], "ok");
    EXPECT_EQ(r["mode2"], "ok");
    // A colour script that fails fails the call with its message, without a dialog of its own.
    EXPECT_NE(r["mode3"].find("returned value is not a table"), std::string::npos) << r["mode3"];
    EXPECT_EQ(r["meshes"], "one");
    // The failed change to the bad colour script came after the good one, and the mode is still
    // the one set by the good one.
    EXPECT_EQ(session->_mode, "script");
    ASSERT_EQ(session->_meshes.size(), 1u);
    EXPECT_FLOAT_EQ(session->_meshes[0].color[3], 0.5f);
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
    // GTK's settings are shared by the whole process, so the theme is put back for the tests that
    // follow.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_EQ(session->_shot_size, (std::array<int, 2>{600 * session->_scale, 400}));
    EXPECT_EQ(dialog_text(), "Success");
    // The canvas size is noted before the session goes away. The last script below asks for
    // exactly this size, and that relies on the new window getting the same one.
    const int w = session->_w, h = session->_h;
    TearDown();

    // "mesh" without arguments removes the meshes with their GL objects; "resize" to the
    // canvas's own size drops a size asked for earlier.
    run_script("vorn.mesh('" + obj.string() +
               "', 'red')\n"
               "vorn.resize(640, 480)\n"
               "vorn.screenshot('" +
               (dir.path() / "m.png").string() +
               "')\n"
               "vorn.mesh()\nvorn.mesh()\n");
    // The script took a screenshot with the mesh in place before removing it, so the removal also
    // meets a mesh that has been asked to be drawn. Its second call, with no mesh left, is
    // accepted too.
    EXPECT_TRUE(session->_meshes.empty());
    EXPECT_EQ(dialog_text(), "Success");
    TearDown();
    run_script("vorn.resize(600, 400)\nvorn.resize(" + std::to_string(w) + ", " +
               std::to_string(h) + ")\n");
    // A pair of zeros stands for no size asked for: the 600 by 400 requested just before has been
    // dropped.
    EXPECT_EQ(session->_shot_size, (std::array<int, 2>{0, 0}));
}

TEST_F(ScriptTest, ImageChannels)
{
    vorn::show::SessionArgs args{.image_url = "file://" + cube_file().string()};
    run_script(R"(
vorn.load_image(1)
out('after1', 'ok')
try('range', function() vorn.load_image(2) end)
try('neg', function() vorn.load_image(-1) end)
try('frac', function() vorn.load_image(0.5) end)
try('lo', function() vorn.contrast('x', 1) end)
try('hi', function() vorn.contrast(0, 'x') end)
vorn.contrast(0.25, 0.75)
vorn.load_image(0)
)",
               std::move(args));
    // With one image opened, 0 and 1 are accepted as channels, while 2 and -1 are out of range. A
    // fraction is refused for its type before any range matters.
    auto r = results();
    EXPECT_EQ(r["after1"], "ok");
    EXPECT_NE(r["range"].find("bad argument #1 to 'load_image' (out of range)"), std::string::npos)
        << r["range"];
    EXPECT_NE(r["neg"].find("(out of range)"), std::string::npos) << r["neg"];
    EXPECT_NE(r["frac"].find("(is not an integer)"), std::string::npos) << r["frac"];
    EXPECT_NE(r["lo"].find("bad argument #1 to 'contrast' (is not a number)"), std::string::npos)
        << r["lo"];
    EXPECT_NE(r["hi"].find("bad argument #2 to 'contrast' (is not a number)"), std::string::npos)
        << r["hi"];
    EXPECT_TRUE(session->_global_cube) << "load_image(1) waited for the cube";
    // The last call switched back to 0 and the cube checked above is still there, as is the
    // contrast that was set before the switch.
    EXPECT_EQ(session->_chan, 0u);
    EXPECT_EQ(session->_xfunc, (std::array<double, 2>{0.25, 0.75}));
    EXPECT_EQ(gtk_range_get_value(GTK_RANGE(win->xfunc_min)), 0) << "the scales stay";
    EXPECT_EQ(gtk_range_get_value(GTK_RANGE(win->xfunc_max)), 1);
    EXPECT_EQ(dialog_text(), "Success");
}

TEST_F(ScriptTest, Screenshots)
{
    const auto png = [&](const char* name) { return (dir.path() / name).string(); };
    run_script(R"(
vorn.resize(640, 480)
local box = {}
vorn.screenshot(')" +
                   png("a.png") +
                   R"(', {'<b>Hello</b>', color = '#00ff00', move_to = function(w, h, lw, lh)
  box = {w, h, lw, lh}
  return 400, 40
end}, {'plain', color = 'white'})
out('box', table.concat(box, ' '))
local wide, narrow
local text = string.rep('word ', 60)
vorn.screenshot(')" +
                   png("w.png") +
                   R"(', {text, move_to = function(w, h, lw, lh) wide = {lw, lh} return 0, 0 end},
  {text, width = 200, move_to = function(w, h, lw, lh) narrow = {lw, lh} return 0, 0 end})
out('wide', table.concat(wide, ' '))
out('narrow', table.concat(narrow, ' '))
vorn.resize(640, 480, 2)
vorn.screenshot_raw(')" +
                   png("raw.png") +
                   R"(')
vorn.resize(640, 480, 1)
local items = {
  {1, 'is not a table'}, {{}, 'item #1 is not a string'}, {{1}, 'item #1 is not a string'},
  {{'a', width = 2.5}, 'width is not a number'}, {{'a', width = '2'}, 'width is not a number'},
  {{'a', justify = 1}, 'justify is not a boolean'}, {{'a', font = 1}, 'font is not a string'},
  {{'a', wrap = 1}, 'wrap  is not a string'}, {{'a', wrap = 'line'}, 'wrap cannot be recognized'},
  {{'a', color = 1}, 'color is not a string'}, {{'a', color = 'nope'}, 'color cannot be parsed'},
  {{'a', move_to = 1}, 'move_to is not a function'},
  {{'a', move_to = function() return 0.5, 1 end}, 'move_to res #1 is not an integer'},
  {{'a', move_to = function() return 1, 'y' end}, 'move_to res #2 is not an integer'},
}
for i, c in ipairs(items) do
  local ok, e = pcall(vorn.screenshot, ')" +
                   png("bad.png") + R"(', {'fine'}, c[1])
  out('item' .. i, (not ok and e:find('bad argument #3', 1, true) and e:find(c[2], 1, true))
                   and 'ok' or tostring(e))
end
out('nofile', io.open(')" +
                   png("bad.png") + R"(') == nil)
try('unwritable', function() vorn.screenshot('/nonexistent/x.png') end)
)",
               {}, [&] {
                   // Another canvas size than the one asked for.
                   gtk_window_resize(GTK_WINDOW(win), 1000, 700);
                   // The canvas is made wider than the 640 asked for in the script, so a
                   // screenshot that took the window's size would come out wrong. The wait is
                   // needed because a resize request only takes effect once events have been
                   // handled.
                   ASSERT_TRUE(loop_until([&] { return session->_w > 700; }));
               });
    // Checked again here, because the ASSERT in the lambda above only leaves the lambda and would
    // let the test go on with a small canvas.
    ASSERT_GT(session->_w, 700);
    auto r = results();
    EXPECT_EQ(dialog_text(), "Success");
    // The first two numbers given to move_to are the picture's width and height, the last two the
    // size of the laid out text. The trailing blank makes sure that 480 is the whole number.
    EXPECT_EQ(r["box"].substr(0, 8), "640 480 ");
    // The bound must equal the length of the script's list of wrong items. The wrong item is
    // always the third argument, after the file and a good item, so the message has to name #3.
    for (int i = 1; i <= 14; i++)
        EXPECT_EQ(r["item" + std::to_string(i)], "ok") << i;
    EXPECT_EQ(r["nofile"], "true") << "a wrong item writes no file";
    EXPECT_NE(r["unwritable"].find("/nonexistent/x.png"), std::string::npos) << r["unwritable"];
    EXPECT_NE(r["unwritable"].find("No such file or directory"), std::string::npos)
        << r["unwritable"];

    // Sizes whatever the window's, as PIL reads them.
    EXPECT_EQ(pil("for f in ['" + png("a.png") + "', '" + png("raw.png") +
                  "']: print(*Image.open(f).size)"),
              "640 480\n1280 960\n");

    // The link from (0,0,0) to (0,0,100) crosses the picture at the row where the initial view
    // puts x = 0, the text's green lies inside the box its move_to gave, and nothing is green
    // outside it.
    std::istringstream box(r["box"]);
    int bw, bh, lw, lh;
    box >> bw >> bh >> lw >> lh;
    // The picture's half width of 320 pixels shows half the diagonal of a cube with the longest
    // side, 100, as its edge: about 86.6 units. One unit is therefore about 3.7 pixels.
    const double radius = std::sqrt(3.0) / 2 * 100;
    // The view is centred on (30, 0, 50), with z running to the right. x = 0 is 30 units below the
    // middle: 240 + 30 * 320 / 86.6 gives row 350. The rows from two above to two below it are
    // searched, to allow for the line's width.
    const int row = static_cast<int>(240 + 30 * 320 / radius);
    // The link reaches 50 units to the left of the centre, but only 40 are examined, so that its
    // end does not matter: columns 172 to 319, which makes 148 columns that must all hold red. The
    // other link, at z = 100, lies near column 505, beyond the 480 columns searched for stray red
    // in the middle row.
    const int x0 = static_cast<int>(320 - 40 * 320 / radius), x1 = static_cast<int>(320);
    std::string counts = pil(
        "im = Image.open('" + png("a.png") +
        "').convert('RGB')\n"
        "red = lambda p: p[0] > 150 and p[1] < 60 and p[2] < 60\n"
        "green = lambda p: p[1] > 150 and p[0] < 100 and p[2] < 100\n"
        "line = sum(1 for x in range(" +
        std::to_string(x0) + ", " + std::to_string(x1) +
        ") if any(red(im.getpixel((x, y))) for y in range(" + std::to_string(row - 2) + ", " +
        std::to_string(row + 3) +
        ")))\n"
        "off = sum(1 for x in range(0, 480) if red(im.getpixel((x, 240))))\n"
        "inside = outside = 0\n"
        "for y in range(480):\n"
        "  for x in range(640):\n"
        "    if green(im.getpixel((x, y))):\n"
        "      if 400 <= x < 400 + " +
        std::to_string(lw) + " and 40 <= y < 40 + " + std::to_string(lh) +
        ": inside += 1\n"
        "      else: outside += 1\n"
        "white = sum(1 for y in range(20) for x in range(60) if min(im.getpixel((x, y))) > 200)\n"
        "print(line, off, inside, outside, white)\n");
    std::istringstream c(counts);
    // The starting values are ones that fail their checks. If python printed nothing, they stay as
    // they are, and a count of -1 cannot pass for the expected 0.
    int line = 0, off = -1, inside = 0, outside = -1, white = 0;
    c >> line >> off >> inside >> outside >> white;
    EXPECT_EQ(line, x1 - x0) << "red all along the link's row";
    EXPECT_EQ(off, 0) << "no red across the middle row left of the link up at z = 100";
    EXPECT_GT(inside, 20);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(white, 10) << "an item without move_to starts at the top left corner";

    // "width" wraps: narrower than 200 pixels, several lines where the unwrapped one had one.
    int ww, wh, nw, nh;
    std::istringstream(r["wide"]) >> ww >> wh;
    std::istringstream(r["narrow"]) >> nw >> nh;
    // The unwrapped text is wider than the picture itself, so without a width it is not wrapped at
    // the picture's edge either.
    EXPECT_GT(ww, 640);
    EXPECT_LE(nw, 200);
    EXPECT_GE(nh, 5 * wh);
}

TEST_F(ScriptTest, AWindowGoneEndsTheScript)
{
    // One script loops without calling, one keeps calling: both end once the window has gone.
    for (const char* body : {"out('started', 1)\nwhile true do end\n",
                             "out('started', 1)\nwhile true do local ok, e = pcall(vorn.stats) "
                             "if not ok then out('error', e) return end end\n"}) {
        SCOPED_TRACE(body);
        auto script = dir.write("script.lua", prelude(results_file()) + body);
        // run_script() cannot be used, since it waits for an end that these scripts do not reach
        // by themselves. The window is destroyed only after 'started' has arrived in the file, so
        // the script is certainly running by then.
        open({.swc_files = {dir.write("a.swc", base_swc)}, .script_file = script.string()});
        ASSERT_TRUE(loop_until([&] { return results().count("started") > 0; }));
        auto h = session->_script;
        gtk_widget_destroy(GTK_WIDGET(win));
        // The destroyed window must not be touched again by TearDown(), so the fixture's pointer
        // is cleared at once. The script's handle was taken before, to watch its end.
        win = nullptr;
        ASSERT_TRUE(loop_until([&] { return !h->running; }));
        if (std::strstr(body, "pcall")) {
            // The message is compared whole: here pcall calls the function directly, with no Lua
            // function in between, and no file and line stand in front of the text.
            EXPECT_EQ(results()["error"], "window closed");
        }
        EXPECT_EQ(dialog_text(), "no dialog");
        TearDown();
    }
}

// A chain 1-2-3 by ann, closed to a ring through node 4 by bob, a name at node 1 and its
// removal, a patch node 5 at node 2, and a proofread mark: seven commits.
std::filesystem::path small_history(const vorn::test::temp_dir& dir)
{
    using T = vorn::delta_type;
    using vorn::node_attr;
    using vorn::test::at;
    using vorn::test::edge;
    auto path = dir.path() / "small.repo";
    vorn::test::archive_builder b(path.string());
    b.add("ann", 1000, edge({}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 5, 0)}));
    // The edge runs from node 3 to node 1 over one new node at (10, 20, 0). Its two ends exist
    // already, so they carry empty attributes; the new node gets the next number, 4.
    b.add("bob", 2000, edge({3, 0}, {1, 0}, {node_attr{}, at(10, 20, 0), node_attr{}}));
    b.add("ann", 3000, vorn::delta<T::add_prop_>{{1, 0}, {}, "root=ring"});
    b.add("ann", 4000, vorn::delta<T::add_prop_>{{1, 0}, {}, "b=1"});
    // The name is taken away by its key alone, without the value, so the commit lists "root" as
    // removed with no value to show.
    b.add("bob", 5000, vorn::delta<T::del_patch_>{{{1, "root"}}, {}});
    b.add("bob", 6000,
          vorn::delta<T::add_patch_>{{{1, {2, 0}}}, {}, {{node_attr{}, 0}, {at(10, -9, 0), 1}}});
    b.add("cy", 7000, vorn::delta<T::proofread_>{{3}});
    b.close();
    return path;
}

TEST_F(ScriptTest, PlaybackFunctions)
{
    vorn::show::SessionArgs args{.repo_file = small_history(dir).string(), .playback = true};
    run_script(R"(
local ci = vorn.commit_infos()
out('n', #ci)
for k, c in ipairs(ci) do
  local pos = c.pos[1] ~= c.pos[1] and 'nan'
              or string.format('%g,%g,%g', c.pos[1], c.pos[2], c.pos[3])
  out('c' .. k, string.format('%d %s %d %d %s %s %d', c.id, c.who, c.when, c.nid0, c.type, pos,
                              #c.props_mod))
  for j, p in ipairs(c.props_mod) do
    out('p' .. k .. '.' .. j, string.format('%d %s %s %d', p.node, p.key, tostring(p.val), p.chg))
  end
end
try('beyond', function() vorn.seek(#ci + 1) end)
try('negative', function() vorn.seek(-1) end)
try('fraction', function() vorn.seek(1.5) end)
local function counts()
  local s = vorn.stats()
  return string.format('%d %d %d %d %d %d', s.loops, s.nodes, s.nodes_raw, s.terms, s.terms_raw,
                       s.terms_good)
end
vorn.seek(#ci)
out('last', counts())
vorn.seek(0)
out('none', counts())
vorn.seek(3)
out('three', counts())
vorn.seek(3)
)",
               std::move(args));
    auto r = results();
    EXPECT_EQ(dialog_text(), "Success");
    ASSERT_EQ(r["n"], "7");
    const auto& infos = session->_playback->_infos;
    // What Lua saw is compared with the session's own records. Lua's lists count from 1 while a
    // commit's id counts from 0, so record k is found under "c" followed by k + 1.
    for (std::size_t k = 0; k < infos.size(); k++) {
        const auto& rec = infos[k];
        // An empty box has its minimum above its maximum. The script recognises the centre of such
        // a box by NaN being unequal to itself, and writes 'nan' whatever the platform would
        // print.
        bool empty = rec.bbox[0] > rec.bbox[3];
        std::string word = r["c" + std::to_string(k + 1)];
        SCOPED_TRACE(word);
        EXPECT_EQ(word.rfind(std::to_string(k) + " " + rec.info.who + " " +
                                 std::to_string(rec.info.time) + " " +
                                 std::to_string(rec.info.nid0) + " " +
                                 std::string(vorn::to_string(rec.info.type)) + " ",
                             0),
                  0u);
        EXPECT_EQ(empty, word.find(" nan ") != std::string::npos) << "an empty box's centre";
    }
    // The first commit's nodes span (0, 0, 0) to (20, 5, 0), and the centre of that box is (10,
    // 2.5, 0).
    EXPECT_EQ(r["c1"], "0 ann 1000 1 add_edge_ 10,2.5,0 0");
    EXPECT_EQ(r["p3.1"], "1 root ring 1");
    EXPECT_EQ(r["p5.1"], "1 root nil -1") << "a removal has no value";
    // A position counts the commits applied, so 0 to 7 are allowed: 0 is the empty state before
    // the first commit, and 8 and -1 are refused.
    for (const char* k : {"beyond", "negative"})
        EXPECT_NE(r[k].find("bad argument #1 to 'seek' (out of range)"), std::string::npos) << r[k];
    EXPECT_NE(r["fraction"].find("(is not an integer)"), std::string::npos) << r["fraction"];
    // After all seven: the ring 1-2-3-4 with the patch node 5 hanging at 2, 3 proofread; the
    // name is gone, so no loop pass starts and only the leaf 5 is a terminal.
    EXPECT_EQ(r["last"], "0 5 4 1 1 0");
    EXPECT_EQ(r["none"], "0 0 0 0 0 0");
    // The script jumped to 3 twice in a row at its end; asking for the current position is no
    // error and leaves it there.
    EXPECT_EQ(session->_playback->_nodes_ver, 3u);
    EXPECT_EQ(std::string(gtk_label_get_text(win->commit_info)).substr(0, 4), "3/7\n");
}

TEST_F(ScriptTest, ASeekWaitsForTheRunningDataJob)
{
    vorn::show::SessionArgs args{.repo_file = small_history(dir).string(), .playback = true};
    auto script = dir.write("seek.lua", "vorn.seek(2)\nreturn vorn.stats().nodes\n");
    open(std::move(args));
    // A mode change is under way when the script's jump arrives: the jump starts after it.
    gtk_combo_box_set_active_id(win->select_mode, "reconstruction");
    ASSERT_TRUE(session->_busy);
    // Read after the mode change has begun, so that change is already counted and the difference
    // at the end is the script's jump alone.
    const auto jobs = session->_data_jobs;
    session->start_script(win, script.string());
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
    drain();
    // After two commits the ring is closed and has four nodes. The script returns the count
    // itself, so seek() must not return before the new state is in place.
    EXPECT_EQ(dialog_text(), "Success. Returned:\n4");
    EXPECT_EQ(session->_data_jobs, jobs + 1) << "the jump, after the mode change";
    EXPECT_EQ(session->_mode, "reconstruction");
    EXPECT_EQ(session->_playback->_nodes_ver, 2u);
}

TEST_F(ScriptTest, AScriptStartedDuringTheLoadRunsAfterIt)
{
    auto script = dir.write("seek.lua", "vorn.seek(1)\nreturn vorn.stats().nodes\n");
    // The session and window are made by hand, so that the script can be started while the load is
    // still running. The window gets a plain pointer, and the fixture's member keeps the session
    // alive.
    session = std::make_shared<vorn::show::Session>(
        *ctx, vorn::show::SessionArgs{.repo_file = small_history(dir).string(), .playback = true});
    win = static_cast<vorn::show::_MainWindow*>(
        g_object_new(vorn::show::window_get_type(), "cpp-ptr", session.get(), nullptr));
    gtk_widget_show(GTK_WIDGET(win));
    ASSERT_TRUE(session->_busy) << "the load runs";
    session->start_script(win, script.string());
    ASSERT_TRUE(loop_until([&] { return !session->_script->running; }));
    drain();
    EXPECT_EQ(dialog_text(), "Success. Returned:\n3") << "the history was there for it";
}

// Batch runs of the real program: their exit status tells the outcome.
TEST(ScriptBatch, ExitStatus)
{
    vorn::test::temp_dir dir;
    auto swc = dir.write("a.swc", base_swc);
    auto bad_colours = dir.write("bad.lua", "return 1\n");
    // One run of the program. An empty extra means that the good SWC file is opened; otherwise the
    // extra arguments take its place. An empty err means that standard error is not checked.
    struct batch_case {
        std::string body;
        int status;
        std::string err; // expected in standard error
        std::vector<std::string> extra;
    };
    const std::string script = (dir.path() / "s.lua").string();
    const batch_case cases[] = {
        {"vorn.auto_close()\nreturn 1\n", 0, "", {}},
        {"vorn.auto_close()\nerror('boom')\n", 1, script + ":2: boom", {}},
        {"vorn.auto_close()\nvorn.mode('script:" + bad_colours.string() + "')\n",
         1,
         "returned value is not a table",
         {}},
        {"vorn.auto_close()\nvorn.seek(3)\nvorn.seek(8)\n",
         1,
         script + ":3: bad argument #1",
         {"-p", small_history(dir).string()}},
        // Data that fail to load: the script cannot run; no dialog waits.
        {"vorn.auto_close()\n", 1, "Failed to load data.", {(dir.path() / "bad.swc").string()}},
    };
    dir.write("bad.swc", "1 1 x 0 0 1 -1\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        dir.write("s.lua", c.body);
        std::vector<std::string> args = {"-s", script};
        if (c.extra.empty())
            args.push_back(swc.string());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // A program that kept its window or a dialog open would never return. After 60 seconds the
        // timeout tool ends it and exits with 124, which matches neither expected status, so a
        // hang is reported as a failure.
        auto r = run_tool("timeout", [&] {
            std::vector<std::string> a = {"60", VORN_SHOW_BIN};
            a.insert(a.end(), args.begin(), args.end());
            return a;
        }());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

} // namespace
