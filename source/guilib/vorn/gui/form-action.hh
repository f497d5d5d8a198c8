// The actions of the hand-built main-window forms of the Qt clients.
#pragma once

class QAction;
class QObject;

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

} // namespace vorn
