// The dialog that asks for a password the configuration did not supply (or that the server
// refused), and the error box of the Qt clients.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>

namespace vorn {

namespace Ui {
class secret_dialog;
}

class PasswordDialog : public QDialog {
    Q_OBJECT

public:
    // title: the window title; text: what the password is for; error: shown in red above the
    // buttons when not empty (the reason the previous password was refused).
    PasswordDialog(const QString& title, const QString& text, const QString& error,
                   QWidget* parent = nullptr);
    ~PasswordDialog() override;

    // The password edit's text exactly as typed.
    QString get_password() const;

private:
    std::unique_ptr<Ui::secret_dialog> _ui;
};

// Shows message in an application-modal critical message box titled "Error" and returns when
// the user has closed it.
void showError(const QString& message, QWidget* parent = nullptr);

} // namespace vorn
