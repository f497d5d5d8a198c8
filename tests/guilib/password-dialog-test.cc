/*
 * Drives the password dialog and the error box as a user would, through real widgets and simulated
 * input. The tests look up child widgets by object name, so those names are part of what is
 * checked here. Each test builds its own dialog and shares nothing with the others. The error box
 * runs its own event loop, so the test that covers it has to queue its checks before opening the
 * box.
 */
#include "gui-test.hh"
#include "vorn/gui/password-dialog.hh"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using vorn::PasswordDialog;

class PasswordDialogTest : public QObject {
    Q_OBJECT

private slots:
    void error_text_shown_in_red_or_hidden()
    {
        PasswordDialog plain{"Authentication Required", "alice@host:1/repo", "", nullptr};
        plain.show();
        QCOMPARE(plain.objectName(), QString("vorn__secret_dialog"));
        QCOMPARE(plain.windowTitle(), QString("Authentication Required"));
        QCOMPARE(plain.findChild<QLabel*>("url")->text(), QString("alice@host:1/repo"));
        // A child of a window not yet shown is never visible, so this check means something only
        // after show().
        QVERIFY(!plain.findChild<QLabel*>("err_msg")->isVisible());

        PasswordDialog refused{"Login Error", "alice@host:1/repo", "Wrong password.", nullptr};
        refused.show();
        auto* err = refused.findChild<QLabel*>("err_msg");
        QVERIFY(err->isVisible());
        QCOMPARE(err->text(), QString("Wrong password."));
        QCOMPARE(err->palette().color(QPalette::Active, QPalette::WindowText), QColor(239, 41, 41));
        QCOMPARE(err->palette().color(QPalette::Disabled, QPalette::WindowText),
                 QColor(141, 144, 145));
    }

    void icon_from_theme_or_empty()
    {
        PasswordDialog d{"t", "x", "", nullptr};
        auto* icon = d.findChild<QLabel*>("icon");
        QPixmap pm = icon->pixmap(Qt::ReturnByValue);
        if (QIcon::hasThemeIcon("dialog-password")) // at most 64 x 64: themes may not upscale
            QVERIFY(!pm.isNull() && pm.width() <= 64 && pm.height() <= 64);
        else
            QVERIFY(pm.isNull());
    }

    void password_returned_as_typed()
    {
        PasswordDialog d{"t", "x", "", nullptr};
        auto* edit = d.findChild<QLineEdit*>("passwd");
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        // Blanks in front, inside and at the end would expose trimming or splitting of the text.
        QTest::keyClicks(edit, " s3cr et ");
        // Let the clear button's fade-in end: Qt frees that animation only when it stops.
        QTest::qWait(250);
        QCOMPARE(d.get_password(), QString(" s3cr et "));

        // OK accepts, Cancel rejects; the text stays readable either way.
        auto* box = d.findChild<QDialogButtonBox*>("buttonBox");
        box->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // open() shows the dialog again and returns at once, so the Cancel click can follow;
        // exec() would wait here for the user.
        d.open();
        box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(d.get_password(), QString(" s3cr et "));
    }

    void show_error_blocks_until_closed()
    {
        bool seen = false;
        // The timer must be queued before showError(), which does not return until the box is
        // closed. It fires inside the box's own event loop, and seen then proves that it ran
        // before showError() came back.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            seen = true;
            QCOMPARE(box->windowTitle(), QString("Error"));
            QCOMPARE(box->text(), QString("Cannot connect."));
            QCOMPARE(box->icon(), QMessageBox::Critical);
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
            vorn_test::screenshot(*box, "error-box");
            // Closing the box ends its event loop, so this comes after the checks that still need
            // it.
            box->button(QMessageBox::Ok)->click();
        });
        vorn::showError("Cannot connect.", nullptr);
        QVERIFY(seen);
    }

    void screenshots()
    {
        PasswordDialog d{"Login Error", "alice@vorn.example:8443/mouse-17", "Wrong password.",
                         nullptr};
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        vorn_test::screenshot(d, "password-dialog");
    }
};

VORN_GUI_TEST_MAIN(PasswordDialogTest)

#include "password-dialog-test.moc"
