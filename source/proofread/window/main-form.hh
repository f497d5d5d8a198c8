// The form of the proofreading client's main window: its 28 actions (the object names by which
// the window's slots are bound), the menus, the tool bar, the status bar and the central
// splitter with the canvas and the side bar. Built by hand in the shape of a compiled Designer
// form: setupUi, then retranslateUi.
#pragma once

// Holds one list of the window's actions and a plain struct of pointers to the parts of the form.
// The list is a macro that takes another macro: it is expanded here into the members, in setupUi
// into the objects and in retranslateUi into their texts, so a new entry reaches all three, while
// its place in a menu is still chosen by hand in setupUi. The pointers have no initial values and
// may be read only after setupUi. The struct deletes nothing.
class QAction;
class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;
class QSplitter;
class QStatusBar;
class QToolBar;
class QVBoxLayout;
class QWidget;

namespace vorn {
// A forward declaration is enough for a pointer member; code that calls into the widget includes
// its full header, as main-form.cc does.
class range_widget_slave;
}

namespace vorn::proofread {
class Canvas;
}

// X(object name, text, tool tip, shortcut, icon, kind) for the actions in form order. The
// shortcut nullptr: never set; "": set to an empty key sequence. The icon nullptr: none. kind is
// a vorn::action_kind.
#define VORN_PROOFREAD_FORM_ACTIONS(X)                                                             \
    X(file_open, "&Open...", "Open remote repository.", "Ctrl+O", "document-open-symbolic", plain) \
    X(file_close, "&Close", "Close the current repository.", "Ctrl+W", "window-close-symbolic",    \
      plain)                                                                                       \
    X(file_launch, "&Launch...", "Show launch dialog.", nullptr, "system-run-symbolic",            \
      app_specific)                                                                                \
    X(file_options, "&Options", "Show the Options dialog to change various settings.", nullptr,    \
      "configure-symbolic", preferences)                                                           \
    X(file_quit, "&Quit", "Quit this application.", "Ctrl+Q", "application-exit-symbolic", quit)   \
    X(goto_target, "&Goto target", "Jump to the target position.", "G", "goto-target", plain)      \
    X(pick_current, "&Pick current", "Pick the current position.", nullptr, "pick-current",        \
      hidden_plain)                                                                                \
    X(goto_next_node, "&Skip current node", "Skip current node or selected nodes.", "S",           \
      "go-next", plain)                                                                            \
    X(goto_next_cube, "Skip current &cube", "Skip current cube.", "Shift+S", nullptr, plain)       \
    X(neuron_create, "Create &neuron", "Create a new neuron with soma at the target position.",    \
      "Ctrl+N", "list-add-symbolic", plain)                                                        \
    X(report_error, "Report &error", "Report an error near the target position.", "Ctrl+E",        \
      "report-error", plain)                                                                       \
    X(reopen_error, "Re&open error", "Reopen an incorrectly resolved error.", "", "reopen-error",  \
      plain)                                                                                       \
    X(resolve_error, "&Resolve error...", "Resolve the error at target position.", "Ctrl+R",       \
      "resolve-error", plain)                                                                      \
    X(view_refresh, "&Refresh", "Reload cubes, meshes, and update edges.", "F5",                   \
      "view-refresh-symbolic", plain)                                                              \
    X(view_slice, "&Slice", "Enable slice mode.", "V, S", nullptr, checkable)                      \
    X(view_data_only, "&Data only", "Show imaging data, and hide everything else.", "D", nullptr,  \
      checkable)                                                                                   \
    X(view_config, "&Configure", "Change display settings.", nullptr, nullptr, plain)              \
    X(tracing_connect, "&Connect",                                                                 \
      "Find a path connecting the current position and the target position.", "C",                 \
      "tracing-connect", plain)                                                                    \
    X(tracing_extend, "&Extend", "Extend the current edge with the putative path.", "Space",       \
      "tracing-extend", plain)                                                                     \
    X(tracing_branch, "&Branch", "Create a new branch with the putative path.", "B",               \
      "tracing-branch", plain)                                                                     \
    X(tracing_end, "En&d", "Declare the node at the current position as finished.", "E",           \
      "tracing-end", plain)                                                                        \
    X(tracing_end_as, "End &as...",                                                                \
      "Declare the node at the current position as finished abnormally.", "Shift+E",               \
      "tracing-end-as", plain)                                                                     \
    X(act_rec_mark1, "Mark &1 ???", "Set mark NO. 1 at the target position", "1", "tracing-mark1", \
      hidden)                                                                                      \
    X(act_rec_mark0, "Clear mark (&0) ???", "Clear the mark at the target position", "0",          \
      "tracing-mark0", hidden)                                                                     \
    X(tracing_delete, "Dele&te", "Delete an edge or part of an edge.", "X", "tracing-delete",      \
      plain)                                                                                       \
    X(tracing_examine, "Exa&mined", "Mark the edge as examined.", "W", "tracing-examine", plain)   \
    X(help_manual, "&Manual", "Show manual for this application.", "F1", "help-contents-symbolic", \
      plain)                                                                                       \
    X(help_about, "&About", "Show application information.", nullptr, "help-about-symbolic", about)

namespace vorn::proofread::Ui {

// Not a widget itself, but a holder that setupUi fills for the main window passed to it.
struct Window {
// Keeps the name and drops the other five arguments through the ellipsis: the entry for file_open
// becomes "QAction* file_open;". Renaming an entry changes the member and the object name
// together, and a slot bound by that name has to follow.
#define VORN_FORM_MEMBER(name, ...) QAction* name;
    VORN_PROOFREAD_FORM_ACTIONS(VORN_FORM_MEMBER)
#undef VORN_FORM_MEMBER
    QSplitter* splitter;
    // First pane of the splitter, at least 480 by 360.
    Canvas* canvas;
    // Second pane, with no horizontal stretch and a minimum width of 160.
    QWidget* sidebar;
    // Stacks the side bar's rows in the order in which setupUi adds them, not in the order of
    // these members.
    QVBoxLayout* verticalLayout;
    // Caption of xfunc_slave, linked to it as its buddy.
    QLabel* label_3;
    // Works on the range widget of the display dialog: postConstruct links the two through
    // set_master, which setupUi does not do.
    range_widget_slave* xfunc_slave;
    // Held as the base class, although setupUi makes a QFrame, so this header need not declare
    // QFrame.
    QWidget* line;
    QLabel* label;
    // Starts empty; its caption is the label member above.
    QLabel* cur_node;
    QLabel* label_4;
    QLabel* tgt_node;
    // apply_access_mode writes the label of the current mode here; retranslateUi blanks it again.
    QLabel* mode;
    // Comes from make_form_bars along with the status bar and the tool bar, and has to exist
    // before the menus, which are made for it.
    QMenuBar* menubar;
    // The menus appear in the order in which setupUi adds their menuAction to the bar, so
    // reordering these members changes nothing on screen.
    QMenu* menu_file;
    QMenu* menu_edit;
    QMenu* menu_tracing;
    QMenu* menu_view;
    QMenu* menu_help;
    QStatusBar* statusbar;
    // Repeats a few of the menu actions; its window title is the name a user sees for it, for
    // example in the main window's list of tool bars.
    QToolBar* toolbar;

    // Meant to run once per window, before any member is used: a second call would create a second
    // set of widgets and overwrite these pointers. It calls retranslateUi itself, then binds the
    // slots of w that follow the pattern on_file_open_triggered.
    void setupUi(QMainWindow* w);
    // Can be called again after a change of language, but only once setupUi has run. It sets
    // titles, tips and shortcuts anew and empties cur_node, tgt_node and mode, which the caller
    // then has to fill again.
    void retranslateUi(QMainWindow* w);
};

} // namespace vorn::proofread::Ui
