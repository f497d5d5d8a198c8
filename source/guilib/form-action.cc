/*
 * Builds the parts of a main window's form in code: actions, the three bars, and menus. A caller
 * makes the actions and bars first, then fills menus and toolbars from lists of those actions.
 * Each object gets a Qt parent, which deletes it, so the returned pointers are not for the caller
 * to free.
 */
#include "vorn/gui/form-action.hh"

#include <QAction>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

namespace vorn {

QAction* make_form_action(QObject* parent, const char* name, const char* icon, action_kind kind)
{
    auto* a = new QAction(parent);
    a->setObjectName(QString::fromLatin1(name));
    // A null icon name leaves the action without an icon.
    if (icon) {
        const QString n = QString::fromLatin1(icon);
        QIcon i;
        if (QIcon::hasThemeIcon(n))
            i = QIcon::fromTheme(n);
        else
            i.addFile(QStringLiteral("."), QSize(), QIcon::Normal, QIcon::Off);
        a->setIcon(i);
    }
    switch (kind) {
    case action_kind::app_specific:
        a->setMenuRole(QAction::ApplicationSpecificRole);
        break;
    case action_kind::preferences:
        a->setMenuRole(QAction::PreferencesRole);
        break;
    case action_kind::quit:
        a->setMenuRole(QAction::QuitRole);
        break;
    case action_kind::about:
        a->setMenuRole(QAction::AboutRole);
        break;
    case action_kind::checkable:
        a->setCheckable(true);
        a->setMenuRole(QAction::NoRole);
        break;
    case action_kind::hidden:
        // The menu role stays at Qt's default here, so on macOS the action's text may still decide
        // which menu it lands in; hidden_plain rules that out with NoRole.
        a->setVisible(false);
        break;
    case action_kind::hidden_plain:
        a->setVisible(false);
        a->setMenuRole(QAction::NoRole);
        break;
    case action_kind::plain:
        a->setMenuRole(QAction::NoRole);
        break;
    }
    return a;
}

form_bars make_form_bars(QMainWindow* w)
{
    form_bars b{};
    b.menubar = new QMenuBar(w);
    b.menubar->setObjectName(QStringLiteral("menubar"));
    b.menubar->setGeometry(QRect(0, 0, 800, 29));
    w->setMenuBar(b.menubar);
    b.statusbar = new QStatusBar(w);
    b.statusbar->setObjectName(QStringLiteral("statusbar"));
    w->setStatusBar(b.statusbar);
    b.toolbar = new QToolBar(w);
    b.toolbar->setObjectName(QStringLiteral("toolbar"));
    w->addToolBar(Qt::TopToolBarArea, b.toolbar);
    return b;
}

// The bar owns the new menu but does not show it yet: that takes adding the menu's action to the
// bar.
QMenu* make_form_menu(QMenuBar* bar, const char* name)
{
    auto* m = new QMenu(bar);
    m->setObjectName(QString::fromLatin1(name));
    return m;
}

namespace {
// A null item stands for a separator, so {a, nullptr, b} gives a, a line, then b. The actions keep
// their owner.
template <class Bar>
void fill_bar(Bar* b, std::initializer_list<QAction*> items)
{
    for (QAction* a : items)
        if (a)
            b->addAction(a);
        else
            b->addSeparator();
}
} // namespace

void fill_form_menu(QMenu* m, std::initializer_list<QAction*> items)
{
    fill_bar(m, items);
}

void fill_form_menu(QToolBar* t, std::initializer_list<QAction*> items)
{
    fill_bar(t, items);
}

} // namespace vorn
