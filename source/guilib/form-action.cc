#include "vorn/gui/form-action.hh"

#include <QAction>
#include <QIcon>

namespace vorn {

QAction* make_form_action(QObject* parent, const char* name, const char* icon, action_kind kind)
{
    auto* a = new QAction(parent);
    a->setObjectName(QString::fromLatin1(name));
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

} // namespace vorn
