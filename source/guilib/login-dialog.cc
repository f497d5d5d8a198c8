/*
 * Asks for a repository, user and password, and offers earlier logins from a list kept in
 * QSettings. Choosing an entry fills the user and repository fields; accepting checks all three
 * fields, stores "user@repo" as the newest entry and closes the dialog, after which get() reads
 * the fields. The stored array runs from oldest to newest, while the list on screen runs the other
 * way. The password is never put into the history.
 */
#include "vorn/gui/login-dialog.hh"

#include "ui_login-dialog.h"
#include "vorn/config.hh"
#include "vorn/gui/login-validators.hh"
#include "vorn/print.hh"

#include <QSettings>
#include <QStringList>

namespace vorn {

namespace {

constexpr int history_max = 16;

// Whether the edit's current text is acceptable to its validator.
bool acceptable(QLineEdit* edit)
{
    // validate() may rewrite the text and cursor it is given, so it works on copies and the edit
    // stays as typed.
    QString text = edit->text();
    int pos = edit->cursorPosition();
    const QValidator* v = edit->validator();
    return !v || v->validate(text, pos) == QValidator::Acceptable;
}

} // namespace

login_dialog::login_dialog(QWidget* parent)
    : QDialog{parent}, _ui{std::make_unique<Ui::login_dialog>()}
{
    // setupUi also connects the slots named on_<object>_<signal>, so renaming a slot or a form
    // object breaks that link.
    _ui->setupUi(this);
    _ui->repo->setValidator(new RepoValidator{this});
    _ui->user->setValidator(new UserValidator{this});
    _ui->pass->setValidator(new PassValidator{this});

    QSettings settings;
    settings.beginGroup(QStringLiteral("history"));
    int n = settings.beginReadArray(QStringLiteral("repo"));
    // Reading backwards puts the newest entry at the top.
    for (int i = n - 1; i >= 0; --i) {
        settings.setArrayIndex(i);
        QVariant v = settings.value(QStringLiteral("repo"));
        if (v.type() == QVariant::String)
            _ui->history->addItem(v.toString());
    }
    settings.endArray();
    settings.endGroup();
}

login_dialog::~login_dialog()
{
    // The form's children outlive this body; keep their late signals away from the freed form.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void login_dialog::get(std::string& user, std::string& host, std::uint16_t& port, std::string& repo,
                       std::string& password)
{
    std::string scratch_user;
    parse_repo(_ui->repo->text().toStdString(), scratch_user, host, port, repo);
    user = _ui->user->text().toStdString();
    password = _ui->pass->text().toStdString();
}

void login_dialog::on_history_currentItemChanged(QListWidgetItem* current, QListWidgetItem*)
{
    if (!current)
        return;
    QString text = current->text();
    // The first '@' splits the entry: "ann@host:1/x" gives user "ann" and repo "host:1/x". An
    // entry without one cannot be split and is hidden.
    int at = text.indexOf(QLatin1Char{'@'});
    if (at < 0) {
        current->setHidden(true);
        return;
    }
    _ui->user->setText(text.left(at));
    _ui->repo->setText(text.mid(at + 1));
}

void login_dialog::on_history_itemActivated(QListWidgetItem*)
{
    on_button_box_accepted();
}

void login_dialog::on_button_box_accepted()
{
    // The first field that fails gets the focus and the dialog stays open.
    for (QLineEdit* edit : {_ui->repo, _ui->user, _ui->pass}) {
        if (!acceptable(edit)) {
            edit->setFocus(Qt::OtherFocusReason);
            return;
        }
    }

    QString entry = QStringLiteral("%1@%2").arg(_ui->user->text(), _ui->repo->text());
    QSettings settings;
    settings.beginGroup(QStringLiteral("history"));
    int n = settings.beginReadArray(QStringLiteral("repo"));
    // The list is built newest first, beginning with this login. An older copy of the same entry
    // is skipped below, so a repeated login moves to the front instead of appearing twice.
    QStringList list{entry};
    for (int i = n - 1; i >= 0; --i) {
        settings.setArrayIndex(i);
        QVariant v = settings.value(QStringLiteral("repo"));
        if (v.type() != QVariant::String)
            continue;
        QString text = v.toString();
        if (text == entry) {
            if (i == n - 1) {
                // Already the newest entry: nothing to rewrite.
                list.clear();
                break;
            }
            continue;
        }
        list.append(text);
        if (list.size() >= history_max)
            break;
    }
    settings.endArray();

    if (!list.isEmpty()) {
        settings.beginWriteArray(QStringLiteral("repo"));
        int size = list.size();
        for (int k = 0; k < size; ++k) {
            // Turns the order round again for storage: of three entries, list[0] goes to index 2
            // and list[2] to index 0.
            settings.setArrayIndex(size - 1 - k);
            settings.setValue(QStringLiteral("repo"), list[k]);
        }
        settings.endArray();
        // Writes at once so that status() reflects a failed save; such a failure is printed and
        // does not stop the login.
        settings.sync();
        if (settings.status() != QSettings::NoError)
            print("failed to save settings: ", static_cast<int>(settings.status()));
    }
    settings.endGroup();
    accept();
}

void login_dialog::on_button_box_rejected()
{
    reject();
}

} // namespace vorn
