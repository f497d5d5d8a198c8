// The dialog in which a Qt client asks for a repository address, a user name and a password,
// with the history of the addresses (and user names, never passwords) used before.
//
// The history lives in the application's QSettings, group "history", array "repo": texts
// "user@host:port/repo-id", the newest at the highest index, at most 16, none twice.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>

class QListWidgetItem;

namespace vorn {

namespace Ui {
class login_dialog;
}

class login_dialog : public QDialog {
    Q_OBJECT

public:
    explicit login_dialog(QWidget* parent = nullptr);
    ~login_dialog() override;

    // After the dialog was accepted: the address split into host, port and repository id (a
    // user name written inside the address is dropped), the user name and the password, all as
    // UTF-8. Throws std::runtime_error with the parser's message when the address cannot be
    // split (the validators keep such texts from being accepted).
    void get(std::string& user, std::string& host, std::uint16_t& port, std::string& repo,
             std::string& password);

private slots:
    void on_history_currentItemChanged(QListWidgetItem* current, QListWidgetItem* previous);
    void on_history_itemActivated(QListWidgetItem* item);
    void on_button_box_accepted();
    void on_button_box_rejected();

private:
    std::unique_ptr<Ui::login_dialog> _ui;
};

} // namespace vorn
