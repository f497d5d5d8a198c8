// The editor's window over a recording session: every operation the window calls becomes one
// line ("name args"), and the canvas's calls are left out. The window's tests run on Qt's
// offscreen platform with the settings in a private configuration directory.
#pragma once

#include "fix/session-impl/session.hh"
#include "fix/window/window.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/gui/application"

#include <QCoreApplication>
#include <QSettings>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::fix::test {

// Takes the place of the real session beneath the window: each recorded override appends one line
// to calls, in the order the window made the calls, and take() hands the lines over and empties
// the list. The GL, mouse and wheel overrides stay empty, so showing or repainting a window leaves
// no trace in the lists that tests compare. WindowTest supplies the surroundings: one application
// per suite, empty settings per test, a window bound to such a session, and a lookup for the
// visible dialog.
class RecordingSession final : public Session {
public:
    std::vector<std::string> calls;

    // Streams the name and then each argument with a space before it, so the text follows the
    // stream's defaults: a bool becomes 1 or 0, and rec("xfunc_global_changed", 0.25, 0.5) gives
    // "xfunc_global_changed 0.25 0.5". Expected strings in the tests have to match this format
    // exactly.
    template <class... A>
    void rec(const char* name, const A&... args)
    {
        std::ostringstream out;
        out << name;
        ((out << ' ' << args), ...);
        calls.push_back(out.str());
    }

    void start() override { rec("start"); }
    void got_password(std::string&& p) override { rec("got_password", p); }
    void retry_connect() override { rec("retry_connect"); }
    void set_total_slices(int n) override { rec("set_total_slices", n); }
    void set_shown_slices(int n) override { rec("set_shown_slices", n); }
    void view_slice(bool on) override { rec("view_slice", on); }
    void view_data_only(bool on) override { rec("view_data_only", on); }
    void xfunc_global_changed(double a, double b) override { rec("xfunc_global_changed", a, b); }
    void xfunc_closeup_changed(double a, double b) override { rec("xfunc_closeup_changed", a, b); }
    void view_global() override { rec("view_global"); }
    void view_mixed() override { rec("view_mixed"); }
    void highlight_loop() override { rec("highlight_loop"); }
    void highlight_neuron(int d) override { rec("highlight_neuron", d); }
    void highlight_raised() override { rec("highlight_raised"); }
    void highlight_orphan() override { rec("highlight_orphan"); }
    void select_closeup(unsigned s) override { rec("select_closeup", s); }
    void highlight_reset() override { rec("highlight_reset"); }
    void select_global(unsigned s) override { rec("select_global", s); }
    void select_scale(int s) override { rec("select_scale", s); }
    void goto_position(std::string_view t) override
    {
        // The brackets make an empty text and stray blanks visible: an empty position is recorded
        // as "goto_position []", which differs from a call without arguments.
        rec("goto_position", "[" + std::string(t) + "]");
    }
    void next_error() override { rec("next_error"); }
    void clear_end_state() override { rec("clear_end_state"); }
    void resolve_error(std::string_view s) override
    {
        rec("resolve_error", "[" + std::string(s) + "]");
    }
    void report_error(std::string_view s) override
    {
        rec("report_error", "[" + std::string(s) + "]");
    }
    void raise_node() override { rec("raise_node"); }
    void create_neuron(std::string&& n) override { rec("create_neuron", "[" + n + "]"); }
    void rename_neuron(std::string&& n) override { rec("rename_neuron", "[" + n + "]"); }
    void remove_neuron() override { rec("remove_neuron"); }
    void tracing_extend() override { rec("tracing_extend"); }
    void tracing_branch() override { rec("tracing_branch"); }
    void tracing_attach(int t) override { rec("tracing_attach", t); }
    void tracing_end() override { rec("tracing_end"); }
    void tracing_end_as(std::string&& s) override { rec("tracing_end_as", "[" + s + "]"); }
    void tracing_delete() override { rec("tracing_delete"); }
    void tracing_examine() override { rec("tracing_examine"); }
    void view_refresh() override { rec("view_refresh"); }
    void update_details() override { rec("update_details"); }
    void select_node(node_id n) override { rec("select_node", n); }
    void select_noise(std::string_view t) override
    {
        rec("select_noise", "[" + std::string(t) + "]");
    }
    void save_img(std::string&& f) override { rec("save_img", f); }
    void goto_target() override { rec("goto_target"); }
    void tracing_connect() override { rec("tracing_connect"); }
    void initializeGL(int, int, int) override {}
    void deinitializeGL() override {}
    void resizeGL(int, int) override {}
    void handle_screen_changed(int) override {}
    void paintGL() override {}
    void mousePressEvent(int, double, double, int, int, int) override {}
    void mouseReleaseEvent(float, double, double) override {}
    void mouseMoveEvent(double, double) override {}
    void wheelEvent(double) override {}
    // The window already makes this call while it is built, so a test that wants only its own
    // calls has to take() once after make_window().
    void set_autosel_length(double l) override { rec("set_autosel_length", l); }

    // The calls since the last take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// One application per test suite on the offscreen platform, its settings in a private
// directory that every test starts empty.
class WindowTest : public ::testing::Test {
protected:
    // Runs once per suite. Both environment variables must be set before the application is
    // constructed, since Qt picks its platform plugin at that moment and QSettings looks up its
    // directory under XDG_CONFIG_HOME.
    static void SetUpTestSuite()
    {
        config_dir = new vorn::test::temp_dir;
        ::setenv("XDG_CONFIG_HOME", config_dir->path().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app = new Application::guard;
    }
    // Reverse order of the setup: the application goes first, while the directory its settings
    // live in still exists.
    static void TearDownTestSuite()
    {
        delete app;
        delete config_dir;
    }
    // Without this, values stored by one test would be read by the next window that is built,
    // because the directory is shared by the whole suite.
    void SetUp() override { QSettings().clear(); }
    void TearDown() override { drain(); }

    // The session and its window; the window holds the session.
    std::pair<std::unique_ptr<Window>, RecordingSession*> make_window()
    {
        // The local shared_ptr ends with this function, so the raw pointer returned is valid only
        // as long as the window beside it lives.
        auto s = std::make_shared<RecordingSession>();
        auto w = std::make_unique<Window>(*s);
        return {std::move(w), s.get()};
    }

public:
    // Runs the deletions the window asked for (dialogs that finished).
    static void drain() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // The one dialog of that type the window shows.
    template <class D>
    static D* shown(Window& w)
    {
        // No event loop runs in the tests, so finished dialogs would stay among the window's
        // children until their deferred deletion is delivered here.
        drain();
        D* found = nullptr;
        for (D* d : w.findChildren<D*>())
            if (d->isVisible()) {
                // EXPECT rather than ASSERT, as the function returns a value. A caller can
                // therefore get null and has to check before it uses the result.
                EXPECT_EQ(found, nullptr) << "two dialogs of a kind";
                found = d;
            }
        EXPECT_NE(found, nullptr);
        return found;
    }

protected:
    static inline vorn::test::temp_dir* config_dir = nullptr;
    static inline Application::guard* app = nullptr;
};

} // namespace vorn::fix::test
