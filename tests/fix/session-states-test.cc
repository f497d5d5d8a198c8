/*
 * Drives a session whose window, actions, canvas and progress bar are recorded by a test adapter,
 * and checks what the state manager makes of the session's fields. Tests write fields directly,
 * report each one with change() and then call apply(), after which the rules' results are read
 * from the adapter. A table of situations covers the actions, the cursor and the icon. A random
 * walk over the operations and a throwing operation then check that changes() is back at 0 when
 * control returns. Action sets are compared as sorted, space-separated strings.
 */
#include "fix-fixture.hh"
#include "session-fixture.hh"
#include "vorn-test/seed.hh"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <sstream>

namespace vorn::fix::test {
namespace {

// The set iterates in sorted order, so two equal sets give the same string however they were
// filled. An empty set gives "".
std::string joined(const std::set<std::string>& s)
{
    std::string out;
    for (const auto& n : s)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

// Splits at runs of white space, so the trailing blanks of the lists below and repeated names
// disappear. joined(words(x)) thus brings a hand-written list into the same order as the adapter's
// enabled set.
std::set<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> out;
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

// The window stays the caller's: only its address is handed over. Callers here declare it before
// the session, so it is destroyed after it.
std::unique_ptr<TestSession> new_session(QObject& window)
{
    auto s = std::make_unique<TestSession>();
    s->set_window(&window);
    return s;
}

// A chain of nodes 1..5 along x (vertices 1 and 5, one edge).
void chain5(edge_model& m)
{
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper, not the
    // calling test. The last argument, 1, is the number of the first node, so the five points
    // become nodes 1 to 5.
    ASSERT_TRUE(vorn::test::replay(
        m, {vorn::test::commit_file(
               delta<DT::add_edge_>{
                   {}, {}, {pt(0, 0, 0), pt(1, 0, 0), pt(2, 0, 0), pt(3, 0, 0), pt(4, 0, 0)}},
               1)}));
}

TEST(SessionStates, AfterSetWindowOnlyOpenIsEnabled)
{
    QObject window;
    auto s = new_session(window);
    auto& a = s->adapter();
    // Comparing the whole set also catches an action that is enabled but should not be.
    EXPECT_EQ(joined(a._ui.enabled()), "file_open");
    // Every action was set once by its callback (none is left at Qt's default).
    for (const auto& [name, act] : a._ui.actions)
        EXPECT_GE(act.sets, 1) << name;
    EXPECT_EQ(a._canvas.cursor, Qt::ForbiddenCursor);
    EXPECT_EQ(a.icon, "changes-prevent-symbolic");
    EXPECT_FALSE(a._bar.enabled);
    EXPECT_EQ(a._bar.value, 0);
    // The test calls no apply() here, so set_window itself must have applied all it changed.
    EXPECT_EQ(s->_state_man.changes(), 0u);
    EXPECT_TRUE(a.errors.empty());
}

TEST(SessionStates, ConnectionStagesMoveOpenAndClose)
{
    QObject window;
    auto s = new_session(window);
    auto& ui = s->adapter()._ui;
    s->start();
    // start() is an operation and applies its own changes, so the actions can be read at once.
    EXPECT_EQ(joined(ui.enabled()), "file_close");
    EXPECT_EQ(s->_conn_stage, 1u);
    // Called outside an operation, so the test has to run apply() itself before it reads the
    // actions.
    s->set_conn_stage(0); // the user gave up the password prompt
    s->_state_man.apply();
    EXPECT_EQ(joined(ui.enabled()), "file_open");
}

// One situation of the editor: what the rules read.
struct Inputs {
    // 0 means the model is free, a positive count means readers such as path searches, and -1
    // means one holder that excludes the others.
    int prelock = 0;
    // Here -1 is an edit that consumes the path: it blocks Connect, Extend, Branch and Attach but
    // leaves the other edits enabled.
    int path_op = 0;
    bool highlight = false;
    // Read only when on_edge is false; on an edge both positions are set.
    bool cur = true, tgt = true;
    bool on_edge = false; // both positions on the same edge of the model (else free points)
    std::uint32_t view_mode = 0;
    bool cube = true, loading = false; // the cube of the view mode
    bool channel = true;               // a channel chosen for the view mode
    bool selection = false;
    // Two nodes are the least that can be extended; a path of one node enables nothing.
    std::size_t path_len = 0;
    bool right_attached = false;
    node_id list_sel = 0;
    // 0 is closed, 1 connecting and 2 ready.
    std::uint32_t stage = 2;
};

// The defaults of Inputs describe the first row, and the other rows name only what differs.
// Designated initializers must follow the order in which the fields are declared, so moving a
// field of Inputs can stop rows from compiling.
struct Row {
    const char* name;
    Inputs in;
    std::string enabled; // besides the ready base below
    Qt::CursorShape cursor;
    bool allow_icon;
};

// Enabled whenever the session is ready with both channel kinds and nothing else: navigation,
// view switches, properties and close.
const std::string base = "file_close file_props goto_position next_error view_data_only "
                         "view_slice view_channels view_global view_closeup view_mixed ";
// The six actions that start a highlight. view_hl_reset is left out because it is enabled only
// while a highlight is shown, when these six are not.
const std::string hl6 = "view_hl_loop view_hl_upstream view_hl_downstream view_hl_neuron "
                        "view_hl_raised view_hl_orphan ";
// Each needs one position: goto_target the target, pick_current the current one. Rows that lack a
// position therefore spell out the remaining action.
const std::string pos2 = "goto_target pick_current ";
// These depend on the target alone: they go without a target and stay without a current position.
const std::string tgt_edits = "neuron_create clear_state resolve_error report_error raise_node ";
// tracing_connect is not included, since it also needs a loaded cube, a chosen channel and no path
// edit in flight; rows add it by hand. The parts must be defined above this line, as strings in
// one file are initialized in order.
const std::string free_edit = hl6 + pos2 + tgt_edits + "tracing_end tracing_end_as view_refresh ";

TEST(SessionStates, ActionRules)
{
    // For a ready session the cursor follows prelock alone: busy when it is not 0, a cross
    // otherwise. The "allow" icon also needs that no highlight is shown, so the row with only a
    // highlight has a cross but the "prevent" icon.
    const Row rows[] = {
        {"free, both positions, global cube",
         {},
         free_edit + "tracing_connect",
         Qt::CrossCursor,
         true},
        {"not ready", {.stage = 0}, "", Qt::ForbiddenCursor, false},
        {"an edit holds the model", {.prelock = -1}, pos2, Qt::BusyCursor, false},
        {"path searches read the model: Connect stays",
         {.prelock = 2},
         pos2 + "tracing_connect",
         Qt::BusyCursor,
         false},
        {"highlight shown: only reset among the highlights",
         {.highlight = true},
         pos2 + "view_hl_reset view_refresh",
         Qt::CrossCursor,
         false},
        {"highlight shown while an edit holds the model",
         {.prelock = -1, .highlight = true},
         pos2 + "view_hl_reset",
         Qt::BusyCursor,
         false},
        {"a path edit in flight blocks Connect", {.path_op = -1}, free_edit, Qt::CrossCursor, true},
        {"no target",
         {.tgt = false},
         hl6 + "pick_current tracing_end tracing_end_as view_refresh",
         Qt::CrossCursor,
         true},
        {"no current position",
         {.cur = false},
         hl6 + "goto_target " + tgt_edits + "tracing_end tracing_end_as view_refresh",
         Qt::CrossCursor,
         true},
        {"global view waits for its loading cube",
         {.loading = true},
         free_edit,
         Qt::CrossCursor,
         true},
        {"global view without its cube", {.cube = false}, free_edit, Qt::CrossCursor, true},
        {"global view without a chosen channel",
         {.channel = false},
         free_edit,
         Qt::CrossCursor,
         true},
        {"mixed view without a chosen close-up channel",
         {.view_mode = 2, .channel = false},
         free_edit,
         Qt::CrossCursor,
         true},
        {"mixed view with the close-up cube",
         {.view_mode = 2},
         free_edit + "tracing_connect",
         Qt::CrossCursor,
         true},
        {"mode 1 uses the close-up cube too",
         {.view_mode = 1},
         free_edit + "tracing_connect",
         Qt::CrossCursor,
         true},
        {"mixed view, close-up cube loading",
         {.view_mode = 2, .loading = true},
         free_edit,
         Qt::CrossCursor,
         true},
        {"an unknown view mode", {.view_mode = 5}, free_edit, Qt::CrossCursor, true},
        {"selection enables Delete and Examined without an edge",
         {.selection = true},
         free_edit + "tracing_connect tracing_delete tracing_examine",
         Qt::CrossCursor,
         true},
        {"an edge between the positions",
         {.on_edge = true},
         free_edit + "tracing_connect tracing_delete tracing_examine",
         Qt::CrossCursor,
         true},
        {"a one-node path extends nothing",
         {.path_len = 1, .right_attached = true},
         free_edit + "tracing_connect",
         Qt::CrossCursor,
         true},
        {"a free right end: Extend and Branch only",
         {.path_len = 2},
         free_edit + "tracing_connect tracing_extend tracing_branch",
         Qt::CrossCursor,
         true},
        {"an attached right end: Attach too",
         {.path_len = 3, .right_attached = true},
         free_edit + "tracing_connect tracing_extend tracing_branch tracing_attach",
         Qt::CrossCursor,
         true},
        {"the path is being consumed",
         {.path_op = -1, .path_len = 3, .right_attached = true},
         free_edit,
         Qt::CrossCursor,
         true},
        {"a neuron chosen in the list",
         {.list_sel = 1},
         free_edit + "tracing_connect neuron_rename neuron_remove",
         Qt::CrossCursor,
         true},
        {"a neuron chosen, model reserved",
         {.prelock = -1, .list_sel = 1},
         pos2,
         Qt::BusyCursor,
         false},
    };
    // Each row gets a fresh session, so nothing carries over from the row before.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QObject window;
        auto s = new_session(window);
        auto& sm = s->_state_man;
        const Inputs& in = r.in;
        // The base list counts on both kinds of channel: without them view_channels, view_global,
        // view_closeup and view_mixed would be missing.
        s->_has_global = s->_has_closeup = true;
        s->set_conn_stage(in.stage);
        s->set_prelock(in.prelock);
        // A field written directly needs its own change() call, or apply() would not know that the
        // rules reading it must run again.
        s->_path_op = in.path_op;
        sm.change(s->_st_path_op);
        s->_highlight = in.highlight;
        sm.change(s->_st_highlight);
        if (in.on_edge) {
            chain5(s->_model);
            const auto e = s->_model._edges.begin()->first;
            // Both positions name the same edge at different indexes, 0 and 256. That alone must
            // enable Delete and Examined, with an empty selection. The last field, 1, marks a
            // position as set.
            s->_cur = {e, 0, 0, 0, 0, 1};
            s->_tgt = {e, 2 * 128, 0, 0, 0, 1};
        } else {
            // Edge 0 means no edge. Both positions share it, and still the free rows expect
            // neither Delete nor Examined.
            s->_cur = {0, 0, 0, 0, 0, in.cur ? 1u : 0u};
            s->_tgt = {0, 0, 0, 0, 0, in.tgt ? 1u : 0u};
        }
        sm.change(s->_st_cur);
        sm.change(s->_st_tgt);
        s->_view_mode = in.view_mode;
        sm.change(s->_st_view_mode);
        // Channel 0 is "none". Both kinds get the same value, so a row without a channel cannot
        // pass by means of the other kind.
        s->_global_ch = s->_closeup_ch = in.channel ? 1 : 0;
        sm.change(s->_st_global_ch);
        sm.change(s->_st_closeup_ch);
        cube c = in.cube ? cube(cube_type::u8, {2, 2, 2}) : cube();
        // Only the cube of the row's view is filled. In modes 1 and 2 the global cube stays empty,
        // so an enabled Connect shows that the close-up cube was consulted. Mode 5 also gets a
        // close-up cube and still expects no Connect.
        if (in.view_mode == 0) {
            s->_global_cube = std::move(c);
            s->_global_loading = in.loading;
        } else {
            s->_closeup_cube = std::move(c);
            s->_closeup_loading = in.loading;
        }
        sm.change(s->_st_global_cube);
        sm.change(s->_st_closeup_cube);
        sm.change(s->_st_cube_loading);
        if (in.selection)
            s->_selection.push_back({7, pt(1, 1, 1)});
        sm.change(s->_st_selection);
        // The nodes all coincide: these rules depend on how many there are and on the right end,
        // not on where they lie.
        s->_path.nodes.assign(in.path_len, pt(0, 0, 0));
        s->_path.right = in.right_attached ? link_id{0, 9} : link_id{};
        sm.change(s->_st_path);
        s->_list_sel = in.list_sel;
        sm.change(s->_st_list_sel);
        // Applied once at the end, so the results are read for the finished situation.
        sm.apply();

        const auto& a = s->adapter();
        // Only a ready session uses the row's list. For stage 0 this yields "file_close", but the
        // comparison below takes "file_open" instead.
        const std::string want = in.stage == 2 ? base + r.enabled : "file_close";
        EXPECT_EQ(joined(a._ui.enabled()), joined(words(in.stage == 0 ? "file_open" : want)));
        EXPECT_EQ(a._canvas.cursor, r.cursor);
        EXPECT_EQ(a.icon, r.allow_icon ? "changes-allow-symbolic" : "changes-prevent-symbolic");
        // The operations' own checks agree with the actions.
        EXPECT_EQ(sm.get(s->_can_connect) != 0, a._ui.tracing_connect->enabled);
        EXPECT_EQ(sm.get(s->_can_delete) != 0, a._ui.tracing_delete->enabled);
    }
}

TEST(SessionStates, ChannelsAndProgressBar)
{
    struct Case {
        bool global, closeup;
        // Must be in alphabetical order with single blanks, because it is compared with the output
        // of joined() directly.
        const char* views;
    };
    for (const Case c :
         {Case{true, false, "view_channels view_global"},
          Case{false, true, "view_channels view_closeup view_mixed"}, Case{false, false, ""}}) {
        QObject window;
        auto s = new_session(window);
        s->_has_global = c.global;
        s->_has_closeup = c.closeup;
        s->set_conn_stage(2);
        s->_state_man.apply();
        auto en = s->adapter()._ui.enabled();
        std::set<std::string> views;
        // Only the views that depend on the channels are compared; the other actions are left to
        // ActionRules, which also covers a session with both kinds.
        for (const char* n : {"view_channels", "view_global", "view_closeup", "view_mixed"})
            if (en.count(n))
                views.insert(n);
        EXPECT_EQ(joined(views), c.views);
    }

    // This session never leaves its first stage: the bar has to follow the loading flags alone.
    QObject window;
    auto s = new_session(window);
    auto& bar = s->adapter()._bar;
    struct Step {
        bool global, closeup, enabled;
        int value;
    };
    // The steps share one session and build on each other: the global cube loads, the close-up
    // joins it, the global one finishes, then both are done.
    for (const Step st : {Step{true, false, true, 0}, Step{true, true, true, 0},
                          Step{false, true, true, 0}, Step{false, false, false, 0}}) {
        // Set again before each step, so that a 50 afterwards shows the rule left the loader's
        // progress alone and a 0 shows it was reset. Only the last step, with nothing loading,
        // ends at 0.
        bar.value = 50; // the loader's progress
        s->_global_loading = st.global;
        s->_closeup_loading = st.closeup;
        s->_state_man.change(s->_st_cube_loading);
        s->_state_man.apply();
        EXPECT_EQ(bar.enabled, st.enabled);
        EXPECT_EQ(bar.value, st.global || st.closeup ? 50 : 0);
    }
}

// Whatever the user does, no operation returns to the event loop with a change unapplied.
TEST(SessionStates, EveryOperationLeavesNothingUnapplied)
{
    const auto seed = vorn::test::test_seed();
    // All random choices come from this generator, so the seed in the trace is enough to repeat a
    // failing run.
    std::mt19937_64 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The edits and the road queue their work on the application; its loop never runs here.
    ::setenv("QT_QPA_PLATFORM", "minimal", 1);
    // Created after the platform is chosen, since Qt reads the variable when the application is
    // constructed, and before the session, so that it is destroyed after it.
    Application::guard app;
    QObject window;
    auto s = new_session(window);
    chain5(s->_model);
    s->_has_global = s->_has_closeup = true;
    // The operations draw channels 0 to 3, so with two series both "none" and a number past the
    // last one are tried.
    s->_cube_series.resize(2);
    s->start();
    s->set_conn_stage(2);
    s->_state_man.apply();
    const auto e = s->_model._edges.begin()->first;
    using Op = std::function<void(TestSession&, int)>;
    // Each operation narrows the argument, 0 to 9, to its own range. A failure reports the index
    // in this list, and adding or moving an entry changes the sequence that a given seed produces.
    const std::vector<Op> ops = {
        [](TestSession& t, int) { t.start(); },
        [](TestSession& t, int) { t.retry_connect(); },
        [](TestSession& t, int v) { t.set_total_slices(v * 40); },
        [](TestSession& t, int v) { t.set_shown_slices(v * 40); },
        [](TestSession& t, int v) { t.view_slice(v & 1); },
        [](TestSession& t, int v) { t.view_data_only(v & 1); },
        [](TestSession& t, int v) { t.xfunc_global_changed(v / 10.0, 1); },
        [](TestSession& t, int v) { t.xfunc_closeup_changed(0, v / 10.0); },
        [](TestSession& t, int) { t.view_global(); },
        [](TestSession& t, int) { t.view_mixed(); },
        [](TestSession& t, int) { t.highlight_loop(); },
        [](TestSession& t, int v) { t.highlight_neuron(v % 3 - 1); },
        [](TestSession& t, int) { t.highlight_raised(); },
        [](TestSession& t, int) { t.highlight_orphan(); },
        [](TestSession& t, int v) { t.select_closeup(unsigned(v % 4)); },
        [](TestSession& t, int) { t.highlight_reset(); },
        [](TestSession& t, int v) { t.select_global(unsigned(v % 4)); },
        [](TestSession& t, int v) { t.select_scale(v % 4); },
        [](TestSession& t, int) { t.goto_position("@3"); },
        [](TestSession& t, int) { t.next_error(); },
        [](TestSession& t, int) { t.clear_end_state(); },
        [](TestSession& t, int) { t.resolve_error("fixed"); },
        [](TestSession& t, int) { t.report_error("invalid"); },
        [](TestSession& t, int) { t.raise_node(); },
        [](TestSession& t, int) { t.create_neuron("n"); },
        [](TestSession& t, int) { t.rename_neuron("m"); },
        [](TestSession& t, int) { t.remove_neuron(); },
        [](TestSession& t, int) { t.tracing_extend(); },
        [](TestSession& t, int) { t.tracing_branch(); },
        [](TestSession& t, int v) { t.tracing_attach(v % 5); },
        [](TestSession& t, int) { t.tracing_end(); },
        [](TestSession& t, int) { t.tracing_end_as("Error"); },
        [](TestSession& t, int) { t.tracing_delete(); },
        [](TestSession& t, int) { t.tracing_examine(); },
        [](TestSession& t, int) { t.view_refresh(); },
        [](TestSession& t, int) { t.update_details(); },
        [](TestSession& t, int v) { t.select_node(node_id(v % 2)); },
        [](TestSession& t, int) { t.select_noise("10 5"); },
        [](TestSession& t, int) { t.save_img("/nonexistent/x.nrrd"); },
        [](TestSession& t, int) { t.goto_target(); },
        [](TestSession& t, int) { t.tracing_connect(); },
        [](TestSession& t, int v) { t.resizeGL(100 + v, 100); },
        [](TestSession& t, int v) { t.handle_screen_changed(1 + v % 2); },
        [](TestSession& t, int) { t.paintGL(); },
        [](TestSession& t, int v) { t.mousePressEvent(1, v, v, 0, 0, 0); },
        [](TestSession& t, int v) { t.mouseReleaseEvent(1, v, v); },
        [](TestSession& t, int v) { t.mouseMoveEvent(v, v); },
        [](TestSession& t, int v) { t.wheelEvent(v - 5); },
        [](TestSession& t, int v) { t.set_autosel_length(v); },
        // Moves of the positions (as picking and navigation make them).
        [e](TestSession& t, int v) {
            // The model is held for reading while the target is set. v % 5 gives the indexes 0,
            // 128, 256, 384 and 512 along the edge.
            edge_model::reader lock(t._model);
            t.set_target({e, std::uint32_t(v % 5) * 128, 0, 0, 0, 1});
        },
        [e](TestSession& t, int v) {
            // Drawn independently of the target, so both positions can meet at one index: 3 and 8
            // both give 384.
            edge_model::reader lock(t._model);
            t.set_current({e, std::uint32_t(v % 5) * 128, 0, 0, 0, 1});
        },
    };
    // Both bounds are inclusive, hence size() - 1.
    std::uniform_int_distribution<std::size_t> pick(0, ops.size() - 1);
    std::uniform_int_distribution<int> arg(0, 9);
    // One session lives through all the steps, so operations also run in the states that earlier
    // ones left behind.
    for (int i = 0; i < 2000; ++i) {
        // Drawn in a statement of its own, before the argument, so the order of the draws is
        // fixed.
        const auto k = pick(rng);
        ops[k](*s, arg(rng));
        // Stops at the first failure, because a pending change would otherwise be blamed on the
        // operations after it as well.
        ASSERT_EQ(s->_state_man.changes(), 0u) << "operation " << k << " at step " << i;
    }
    // An exception in an operation would show up here as an error box, so operations called when
    // they do not apply must return without throwing.
    EXPECT_TRUE(s->adapter().errors.empty());
}

// An exception out of an operation's body becomes the critical-error box; the states are
// applied all the same.
TEST(SessionStates, AnExceptionInAnOperationIsReported)
{
    QObject window;
    auto s = new_session(window);
    s->set_conn_stage(2);
    s->_state_man.apply();
    // A target at a vertex that the model does not hold: the neuron lookup throws.
    s->guarded([&] {
        // Changed before the throw on purpose: the busy cursor checked at the end shows that this
        // change was applied although the body did not finish.
        s->set_prelock(-1);
        // Edge 0 with a nonzero index names a vertex, unlike the free points above, where both are
        // 0. The model of this session is empty, so there is no vertex 42.
        s->set_target({0, 42, 0, 0, 0, 1});
    });
    // ASSERT, because the next line reads errors[0].
    ASSERT_EQ(s->adapter().errors.size(), 1u);
    // The adapter records title and text separated by "|". Only the six characters of the title
    // part are compared, so the wording of the exception may change.
    EXPECT_EQ(s->adapter().errors[0].substr(0, 6), "Error|");
    EXPECT_EQ(s->_state_man.changes(), 0u);
    EXPECT_EQ(s->adapter()._canvas.cursor, Qt::BusyCursor);
}

} // namespace
} // namespace vorn::fix::test
