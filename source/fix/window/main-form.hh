// The form of the editor's main window: its actions (the object names by which the window's
// slots are bound), menus, tool bar, status bar and the central splitter with the canvas and the
// side bar. Built by hand in the shape of a compiled Designer form: setupUi, then retranslateUi.
#pragma once

// Keeps the actions of the form in two X macros and declares the struct that points to the
// finished widgets. Each macro is expanded with a different X for each purpose: here to declare
// members, in main-form.cc to create the objects and later to set their texts. A new row therefore
// gets its member, object and text together, while its place in a menu or tool bar is still chosen
// in setupUi. setupUi fills the pointers and has to run before they are used; retranslateUi works
// through them. The classes are only declared, since pointers need no more.
class QAction;
class QActionGroup;
class QLabel;
class QListView;
class QMainWindow;
class QMenu;
class QMenuBar;
class QSplitter;
class QStatusBar;
class QToolBar;
class QVBoxLayout;
class QWidget;

namespace vorn {
// Declared in its own namespace, outside Ui: a declaration inside Ui would name a different, never
// defined type. Code that calls its methods must include its header, as main-form.cc does.
class range_widget_slave;
}

namespace vorn::fix {
// The member below finds this name by looking outward from vorn::fix::Ui into vorn::fix. Moving
// Canvas to another namespace means changing this declaration as well.
class Canvas;
}

// X(object name, text, tool tip, shortcut, icon, kind) for the 44 plain actions in form order.
// kind: 0 menu role none, 1 application specific, 2 preferences, 3 quit, 4 about, 5 checkable
// (role none), 6 hidden (no role set); the shortcut nullptr: never set. F5 and Ctrl+Shift+N
// belong to Refresh and Create alone: a sequence held by two enabled actions fires neither, and
// Launch and Select noise are never disabled.
#define VORN_FIX_FORM_ACTIONS(X)                                                                   \
    X(file_open, "&Open...", "Connect to a tracing repository.", "Ctrl+O",                         \
      "document-open-symbolic", 0)                                                                 \
    X(file_props, "&Properties...", "Show connection and repository information.", "Ctrl+P",       \
      "document-properties-symbolic", 0)                                                           \
    X(file_close, "&Close", "Close the current repository.", "Ctrl+W", "window-close-symbolic", 0) \
    X(file_launch, "&Launch...", "Show launch dialog.", "", "system-run-symbolic", 1)              \
    X(file_options, "&Options...", "Show the Options dialog to change various settings.", "",      \
      "configure-symbolic", 2)                                                                     \
    X(file_quit, "&Quit", "Quit this application.", "Ctrl+Q", "application-exit-symbolic", 3)      \
    X(goto_target, "Goto &target", "Jump to the target position.", "G, G", "goto-target", 0)       \
    X(pick_current, "&Pick current", "Pick the current position.", "G, C", "pick-current", 0)      \
    X(goto_position, "&Goto position...", "Jump to a given position.", "Ctrl+G", "goto-position",  \
      0)                                                                                           \
    X(next_error, "Goto next &error", "Jump to next unresolved error.", "G, E", "goto-next-error", \
      0)                                                                                           \
    X(clear_state, "Clear end &state", "Clear end state at target position.", "X, E",              \
      "clear-end-state", 0)                                                                        \
    X(resolve_error, "&Resolve error...", "Resolve the error at target position.", "Ctrl+R",       \
      "resolve-error", 0)                                                                          \
    X(report_error, "Re&port error...", "Report a new error.", "Ctrl+E", "report-error", 0)        \
    X(raise_node, "R&aise node", "Raise target node for selected reconstruction.", "Ctrl+U",       \
      "raise-node", 0)                                                                             \
    X(select_noise, "Select &noise...", "Select false positive edges.", "", "select-noise", 0)     \
    X(autosel_length, "&Length for automatic selection...", ".", "", "autosel-length", 0)          \
    X(neuron_create, "&Create...", "Create a new neuron with soma at the target position.",        \
      "Ctrl+Shift+N", "list-add-symbolic", 0)                                                      \
    X(neuron_rename, "Re&name...", "Rename the selected neuron.", "Ctrl+Shift+R",                  \
      "edit-rename-symbolic", 0)                                                                   \
    X(neuron_remove, "&Remove", "Remove the selected neuron.", "Ctrl+Shift+X",                     \
      "list-remove-symbolic", 0)                                                                   \
    X(view_refresh, "&Refresh", "Reload cubes, meshes, and update edges.", "F5",                   \
      "view-refresh-symbolic", 0)                                                                  \
    X(view_slice, "&Slice", "Enable slice mode.", "V, S", nullptr, 5)                              \
    X(view_data_only, "&Data only", "Show imaging data, and hide everything else.", "V, D",        \
      nullptr, 5)                                                                                  \
    X(view_hl_loop, "Highlight &loop", "Highlight the loop at target position.", "H, L", nullptr,  \
      0)                                                                                           \
    X(view_hl_upstream, "Highlight &upstream", "Highlight upstream branches at target position.",  \
      "H, U", nullptr, 0)                                                                          \
    X(view_hl_downstream, "Highlight &downstream",                                                 \
      "Highlight downstream branches at target position.", "H, D", nullptr, 0)                     \
    X(view_hl_neuron, "Highlight &neuron", "Highlight neuron at target position.", "H, N",         \
      nullptr, 0)                                                                                  \
    X(view_hl_raised, "Highlight &raised nodes", "Highlight all raised nodes.", "H, R", nullptr,   \
      0)                                                                                           \
    X(view_hl_orphan, "Highlight &orphan", "Highlight current orphan nodes.", "H, O", nullptr, 0)  \
    X(view_hl_reset, "&Reset highlight", "Reset highlight.", "H, H", nullptr, 0)                   \
    X(view_channels, "&Channels...", "Channel settings.", "V, C", nullptr, 0)                      \
    X(view_quality, "&Quality...", "Change display quality.", "V, Q", nullptr, 0)                  \
    X(tracing_connect, "&Connect",                                                                 \
      "Find a path connecting the current position and the target position.", "C",                 \
      "tracing-connect", 0)                                                                        \
    X(tracing_extend, "&Extend", "Extend the current edge with the putative path.", "Space",       \
      "tracing-extend", 0)                                                                         \
    X(tracing_branch, "&Branch", "Create a new branch with the putative path.", "B",               \
      "tracing-branch", 0)                                                                         \
    X(tracing_attach, "&Attach...",                                                                \
      "Create an attachment with the putative path at target position.", "Ctrl+Shift+A",           \
      "tracing-attach", 0)                                                                         \
    X(tracing_end, "En&d", "Declare the node at the current position as finished.", "E",           \
      "tracing-end", 0)                                                                            \
    X(tracing_end_as, "End &as...",                                                                \
      "Declare the node at the current position as finished abnormally.", "Shift+E",               \
      "tracing-end-as", 0)                                                                         \
    X(act_rec_mark1, "Mark &1 ???", "Set mark NO. 1 at the target position", "1", "tracing-mark1", \
      6)                                                                                           \
    X(act_rec_mark0, "Clear mark (&0) ???", "Clear the mark at the target position", "0",          \
      "tracing-mark0", 6)                                                                          \
    X(tracing_delete, "Dele&te", "Delete an edge or part of an edge.", "X, X", "tracing-delete",   \
      0)                                                                                           \
    X(tracing_examine, "Exa&mined", "Mark the edge as examined.", "W", "tracing-examine", 0)       \
    X(help_manual, "&Manual...", "Show manual for this application.", "F1",                        \
      "help-contents-symbolic", 0)                                                                 \
    X(help_about, "&About...", "Show application information.", "Shift+F1", "help-about-symbolic", \
      4)                                                                                           \
    X(tools_save_img, "Save &image...", "Save currently loaded image.", nullptr,                   \
      "document-save-symbolic", 0)

// The three actions of the exclusive view group.
#define VORN_FIX_FORM_VIEW_ACTIONS(X)                                                              \
    X(view_global, "&Global", "Global view.", "V, 1", nullptr, 5)                                  \
    X(view_closeup, "&Closeup", "Close-up view.", "V, 2", nullptr, 5)                              \
    X(view_mixed, "&Mixed", "Mixed view.", "V, 3", nullptr, 5)

namespace vorn::fix::Ui {

// A set of plain pointers without initializers, so in a default-initialized object they hold no
// usable value until setupUi has run. The struct owns none of the widgets: they hang below the
// window passed to setupUi and are destroyed with it, after which the pointers dangle. A copy of
// the struct refers to the same widgets.
struct Window {
// Takes the object name and swallows the other five arguments, so the row of file_open becomes
// QAction* file_open; and nothing else. The name must therefore be a valid identifier and unique
// across both macros and the members below.
#define VORN_FORM_MEMBER(name, ...) QAction* name;
    VORN_FIX_FORM_ACTIONS(VORN_FORM_MEMBER)
    QActionGroup* view_mode;
    // The same expansion for view_global, view_closeup and view_mixed. They have a macro of their
    // own because setupUi creates them with view_mode as parent instead of the window; a fourth
    // view belongs in that macro to be exclusive with these.
    VORN_FIX_FORM_VIEW_ACTIONS(VORN_FORM_MEMBER)
#undef VORN_FORM_MEMBER
    QSplitter* splitter;
    // Left pane of the splitter, never narrower than 480 or lower than 360 pixels. It follows the
    // menu bar in the tab order.
    Canvas* canvas;
    // Right pane of the splitter, at least 160 pixels wide. It only carries the layout and the
    // four widgets stacked in it.
    QWidget* sidebar;
    // Stacks label_3, xfunc_slave, label_32 and list_view from top to bottom in the order setupUi
    // adds them; a widget inserted between them needs its addWidget call at that point.
    QVBoxLayout* verticalLayout;
    // Caption of xfunc_slave and its mnemonic target's label; the ampersand in its text works only
    // because setupUi makes that widget its buddy.
    QLabel* label_3;
    // Contrast control of the side bar. Its minimum of 16 by 16 pixels keeps it from being
    // squeezed to nothing when the window is low.
    range_widget_slave* xfunc_slave;
    // Caption of list_view, tied to it as its buddy in the same way.
    QLabel* label_32;
    // setupUi gives it no model; whoever owns the form has to set one before rows can show.
    QListView* list_view;
    // Comes from make_form_bars together with the status bar and the tool bar, so none of the
    // three may be used in setupUi before that call.
    QMenuBar* menubar;
    // The seven menus are attached to the bar in the order of these members. Their titles are set
    // in retranslateUi, so a new menu needs a member, a creation, a place in the bar's loop and a
    // title.
    QMenu* menu_file;
    QMenu* menu_edit;
    QMenu* menu_neuron;
    QMenu* menu_tracing;
    QMenu* menu_view;
    QMenu* menu_tools;
    QMenu* menu_help;
    // setupUi puts no widget or message of its own into it.
    QStatusBar* statusbar;
    // Holds file_props, view_refresh and four tracing actions, with separators between the three
    // groups. Its window title is translated like the other texts.
    QToolBar* toolbar;

    // Call it once for a window, before touching a member: a second call would build a second set
    // of widgets and overwrite the pointers to the first. It calls retranslateUi itself. Slots of
    // the window that follow the on_<object name>_<signal> pattern are connected by the time it
    // returns.
    void setupUi(QMainWindow* w);
    // Needs the pointers filled by setupUi. It creates no widgets and overwrites texts, tool tips,
    // shortcuts and titles, so it can be called again after a change of language; a text or
    // shortcut set elsewhere on these objects is lost then.
    void retranslateUi(QMainWindow* w);
};

} // namespace vorn::fix::Ui
