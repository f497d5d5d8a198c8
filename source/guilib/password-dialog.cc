/*
 * Provides a dialog that asks for a password and a message box for errors. The caller runs the
 * dialog and, once it is accepted, reads the password before destroying it, as the text lives in
 * the dialog's own field.
 */
#include "vorn/gui/password-dialog.hh"

#include "ui_secret-dialog.h"

#include <QIcon>
#include <QMessageBox>
#include <cstdio>

namespace vorn {

PasswordDialog::PasswordDialog(const QString& title, const QString& text, const QString& error,
                               QWidget* parent)
    : QDialog{parent, Qt::WindowFlags{}}, _ui{std::make_unique<Ui::secret_dialog>()}
{
    _ui->setupUi(this);
    _ui->url->setText(text);
    // Without an error the label is hidden, so it takes no room in the layout.
    if (error.isEmpty())
        _ui->err_msg->hide();
    else
        _ui->err_msg->setText(error);
    QIcon icon = QIcon::fromTheme(QStringLiteral("dialog-password"));
    _ui->icon->setPixmap(icon.pixmap(64, 64, QIcon::Normal, QIcon::Off));
    setWindowTitle(title);
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

PasswordDialog::~PasswordDialog() = default;

QString PasswordDialog::get_password() const
{
    return _ui->passwd->text();
}

void showError(const QString& message, QWidget* parent)
{
    QMessageBox box{QMessageBox::Critical,
                    QStringLiteral("Error"),
                    message,
                    QMessageBox::Ok,
                    parent,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint};
    box.setDefaultButton(QMessageBox::Ok);
    // Blocks until the user closes the box, while a nested event loop goes on delivering events.
    box.exec();
}

namespace {

// Writes a named 4 x 4 matrix, stored by columns, to the standard error stream one row a line.
[[maybe_unused]] void dump_matrix(const char* name, const float* m)
{
    std::fprintf(stderr, "%s: \n", name);
    for (int row = 0; row < 4; ++row) {
        std::fprintf(stderr, "   ");
        // Steps by four to walk along a row: row 1 prints m[1], m[5], m[9] and m[13].
        for (int col = 0; col < 4; ++col)
            std::fprintf(stderr, "%lf, ", static_cast<double>(m[col * 4 + row]));
        std::fprintf(stderr, "\n");
    }
}

} // namespace

} // namespace vorn
