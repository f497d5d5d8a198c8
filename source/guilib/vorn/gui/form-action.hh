// The actions of the hand-built main-window forms of the Qt clients.
#pragma once

#include <initializer_list>

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QObject;
class QStatusBar;
class QToolBar;

namespace vorn {

// How a form sets up one action.
enum class action_kind {
    plain,        // menu role none
    app_specific, // menu role application-specific
    preferences,  // menu role preferences
    quit,         // menu role quit
    about,        // menu role about
    checkable,    // checkable, menu role none
    hidden,       // not visible, the menu role left as Qt sets it
    hidden_plain, // not visible, menu role none
};

// A new action named name, with the theme icon icon (an empty icon when the current theme lacks
// it; none at all for a null name) and set up as kind says.
QAction* make_form_action(QObject* parent, const char* name, const char* icon, action_kind kind);

// The window's menu bar, status bar and top tool bar, named "menubar", "statusbar", "toolbar".
struct form_bars {
    QMenuBar* menubar;
    QStatusBar* statusbar;
    QToolBar* toolbar;
};
form_bars make_form_bars(QMainWindow* w);

// A new menu of bar named name (not yet added to the bar).
QMenu* make_form_menu(QMenuBar* bar, const char* name);

// Adds the actions to a menu or tool bar in order; a null entry is a separator.
void fill_form_menu(QMenu* m, std::initializer_list<QAction*> items);
void fill_form_menu(QToolBar* t, std::initializer_list<QAction*> items);

} // namespace vorn
