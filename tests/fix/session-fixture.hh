// A recording stand-in for the editor's window, so that the session core runs without one: the
// form's actions by object name, the canvas cursor, the status icon, the progress bar, the
// neuron list and the message boxes.
#pragma once

#include "fix/session-impl/rule-actions.hh"
#include "fix/session-impl/session-impl.hh"

#include <QObject>
#include <QPointer>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn::fix::test {

// Counts the calls besides keeping the state, so a test can tell a redundant setEnabled from none:
// two calls with true leave enabled unchanged but sets at 2.
struct FakeAction {
    bool enabled = true; // a new QAction is enabled
    int sets = 0;
    void setEnabled(bool on)
    {
        enabled = on;
        ++sets;
    }
};

// The generated pointers lead into this object's own map, and std::map never moves its nodes, so
// later insertions leave them valid. A copy of a FakeUi would still point at the source's actions.
struct FakeUi {
    // Must stay declared before the pointers: members are initialised in declaration order, and
    // each pointer's initialiser inserts into this map.
    std::map<std::string, FakeAction> actions;
// Indexing by the stringised name creates the entry, so enabled() also reports actions that no
// code has touched yet.
#define VORN_TEST_MEMBER(name) FakeAction* name = &actions[#name];
    VORN_FIX_RULE_ACTIONS(VORN_TEST_MEMBER)
#undef VORN_TEST_MEMBER

    // The names of the enabled actions, sorted.
    std::set<std::string> enabled() const
    {
        std::set<std::string> out;
        for (const auto& [n, a] : actions)
            if (a.enabled)
                out.insert(n);
        return out;
    }
};

struct FakeCanvas {
    Qt::CursorShape cursor = Qt::ArrowCursor;
    int updates = 0;
    void setCursor(Qt::CursorShape c) { cursor = c; }
    void update() { ++updates; }
};

struct FakeBar {
    bool enabled = true;
    // Starts at -1, so that setValue(0) can be told from no call at all.
    int value = -1;
    void setEnabled(bool on) { enabled = on; }
    void setValue(int v) { value = v; }
};

// Empty, and used twice: as the adapter's base and as the second argument of SessionImpl.
struct NoGl {};

// The window stand-in is any QObject; the Adapter's guarded pointer sees it go.
class RecordingAdapter : public NoGl {
public:
    using window_type = QObject;

    void set_window(QObject* w)
    {
        _window = w;
        _guard = w;
    }
    // QPointer turns null by itself when the QObject is destroyed. The result is also false before
    // set_window and after set_window(nullptr).
    bool window_alive() const { return !_guard.isNull(); }

    void critical_error(std::string_view m, std::string_view i, std::string_view d)
    {
        // Both separators are written even around empty parts: canvas_init_failed("x") records
        // "Unable to initialize canvas.||x".
        errors.push_back(std::string(m) + "|" + std::string(i) + "|" + std::string(d));
    }
    void canvas_init_failed(std::string_view detail)
    {
        critical_error("Unable to initialize canvas.", "", detail);
    }
    void show_message(std::string_view text) { messages.emplace_back(text); }
    // Returns at once without an answer. Password, retry and login prompts share one list, which
    // keeps their relative order; the leading word tells them apart.
    void ask_password(std::string_view account, std::string_view message)
    {
        prompts.push_back("password " + std::string(account) + "|" + std::string(message));
    }
    void ask_retry(std::string_view m, std::string_view i, std::string_view d)
    {
        prompts.push_back("retry " + std::string(m) + "|" + std::string(i) + "|" + std::string(d));
    }

    void set_title(std::string_view text) { title = text; }
    void set_property(const char* label, std::string_view text)
    {
        properties[label] = text;
        // Counts every write, also one that repeats the text already held under the label.
        ++property_sets;
    }
    void set_channel_list(bool closeup, const std::vector<std::pair<std::string, unsigned>>& items,
                          int current)
    {
        // Items {"a", 1} and {"b", 2} with current 1 give "a=1 *b=2"; a current of -1 marks none.
        std::string line;
        for (std::size_t i = 0; i < items.size(); ++i)
            line += (i ? " " : "") + std::string(static_cast<int>(i) == current ? "*" : "") +
                    items[i].first + "=" + std::to_string(items[i].second);
        channels[closeup ? 1 : 0] = line;
    }
    void set_frame_enabled(bool closeup, bool on) { frames[closeup ? 1 : 0] = on; }
    void reset_neuron_list()
    {
        // The methods here only clear and read the rows; a test that needs some fills the public
        // vector itself.
        rows.clear();
        ++neuron_lists;
    }
    // The widget's state, or "off" when disabled.
    void set_xfunc(bool closeup, const std::array<double, 4>* state)
    {
        std::string text = "off";
        if (state) {
            // Without this the separator test below would find "off" and append to it.
            text.clear();
            for (double v : *state)
                text += (text.empty() ? "" : " ") + std::to_string(v).substr(0, 3);
        }
        xfuncs[closeup ? 1 : 0] = text;
    }
    void set_xfunc_master(bool closeup) { xfunc_master = closeup ? "closeup" : "global"; }
    void open_login_dialog() { prompts.emplace_back("login dialog"); }
    void set_pos_info(std::string_view text) { pos_info = text; }
    void set_model_stats(std::string_view text) { model_stats = text; }
    void append_model_stats(std::string_view text) { model_stats += text; }
    void set_details_enabled(bool on) { details_enabled = on; }
    std::array<double, 4> range_state(bool closeup) const { return ranges[closeup ? 1 : 0]; }
    void set_range(bool closeup, const std::array<double, 4>* state)
    {
        // Null disables the widget but keeps its numbers, so range_state still returns the last
        // ones set, or zeros if there were none.
        range_enabled[closeup ? 1 : 0] = state != nullptr;
        if (state)
            ranges[closeup ? 1 : 0] = *state;
    }
    void follow_range(bool closeup) { range_master = closeup ? 1 : 0; }
    // Only the number of updates is recorded; their content is ignored, so tests check the model
    // itself.
    void apply_neuron_update(const edge_model::updater&) { ++publications; }

    FakeUi& ui() { return _ui; }
    FakeCanvas* canvas() { return &_canvas; }
    void status_icon(const char* name) { icon = name; }
    FakeBar* progress_bar() { return &_bar; }

    int neuron_rows() const { return static_cast<int>(rows.size()); }
    // at() throws for a row outside the list, including a negative one, which the cast turns into
    // a huge index.
    node_id neuron_row_id(int r) const { return rows.at(static_cast<std::size_t>(r)); }
    void select_neuron_row(int r) { selected_rows.push_back(r); }

    FakeUi _ui;
    FakeCanvas _canvas;
    FakeBar _bar;
    std::string icon;
    std::vector<std::string> errors, messages, prompts;
    std::vector<node_id> rows;
    std::string title;
    std::map<std::string, std::string> properties;
    std::string channels[2]; // global, close-up: "*" marks the current item
    bool frames[2] = {false, false};
    int neuron_lists = 0;
    std::string xfuncs[2]; // global, close-up
    std::string xfunc_master;
    int publications = 0;
    int property_sets = 0;
    std::vector<int> selected_rows;
    std::string pos_info, model_stats;
    bool details_enabled = false;
    std::array<double, 4> ranges[2] = {}; // the range widgets: global, close-up
    bool range_enabled[2] = {false, false};
    // Stays -1 until the first follow_range, then 0 for global or 1 for close-up, the same indices
    // as in the paired arrays.
    int range_master = -1; // which widget the contrast slider follows

private:
    QObject* _window = nullptr;
    QPointer<QObject> _guard;
};

using TestSession = SessionImpl<RecordingAdapter, NoGl>;

} // namespace vorn::fix::test
