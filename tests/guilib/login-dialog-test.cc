/*
 * Checks the login dialog and its three field validators, with the login history in QSettings as
 * the state they share. The helpers write and read that history directly, fill the fields by
 * object name and press the dialog's own buttons, so the tests see what a user's actions would
 * store. The history is emptied before every test, and a test that needs entries stores them
 * before it constructs the dialog. Stored lists run from oldest to newest, while the dialog shows
 * the newest on top. The validators are tested apart from the dialog, through data tables.
 */
#include "gui-test.hh"
#include "vorn/gui/application"
#include "vorn/gui/login-dialog.hh"
#include "vorn/gui/login-validators.hh"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>

using vorn::login_dialog;

namespace {

using State = QValidator::State;

// The history as stored, oldest first; non-string elements show as "<other>".
QStringList stored_history()
{
    QSettings s;
    s.beginGroup("history");
    // Yields 0 when no array is stored, so a missing history reads as an empty list.
    int n = s.beginReadArray("repo");
    QStringList out;
    for (int i = 0; i < n; ++i) {
        s.setArrayIndex(i);
        // The type is checked because a byte array would also convert to a string, and a foreign
        // element would pass for an entry.
        QVariant v = s.value("repo");
        out << (v.type() == QVariant::String ? v.toString() : QString("<other>"));
    }
    s.endArray();
    return out;
}

// Replaces the stored history, oldest first.
void store_history(const QVariantList& oldest_first)
{
    QSettings s;
    // Removing the group first keeps elements of a longer earlier list from staying behind the new
    // ones.
    s.remove("history");
    s.beginGroup("history");
    s.beginWriteArray("repo", oldest_first.size());
    for (int i = 0; i < oldest_first.size(); ++i) {
        s.setArrayIndex(i);
        s.setValue("repo", oldest_first[i]);
    }
    s.endArray();
    s.endGroup();
    s.sync();
}

// Lists the rows from top to bottom, hidden ones included.
QStringList shown_history(login_dialog& d)
{
    auto* list = d.findChild<QListWidget*>("history");
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// The pointers belong to the dialog and are valid only as long as it lives.
struct fields {
    QLineEdit* repo;
    QLineEdit* user;
    QLineEdit* pass;
};

fields fields_of(login_dialog& d)
{
    return {d.findChild<QLineEdit*>("repo"), d.findChild<QLineEdit*>("user"),
            d.findChild<QLineEdit*>("pass")};
}

// Fills the fields as typed text and presses OK; returns whether the dialog was accepted.
bool log_in(login_dialog& d, const QString& repo, const QString& user, const QString& pass)
{
    fields f = fields_of(d);
    f.repo->setText(repo);
    f.user->setText(user);
    f.pass->setText(pass);
    // Clears the result of an earlier login, as some tests log in twice with one dialog. 0 equals
    // Rejected, so a refused click reads as not accepted.
    d.setResult(0);
    d.findChild<QDialogButtonBox*>("button_box")->button(QDialogButtonBox::Ok)->click();
    return d.result() == QDialog::Accepted;
}

// The order of the columns must match the order in which each row function streams its values.
void validator_table()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("pos"); // cursor afterwards; it starts at the input's end
}

// A validator may change both the text and the cursor, so it works on a copy and all three results
// are compared. For "  host:80/r  " the cursor starts at 13 and ends at 9, behind the trimmed
// text.
void check_validator(const QValidator& v)
{
    QFETCH(QString, input);
    QString text = input;
    int pos = text.size();
    int state = v.validate(text, pos);
    QTEST(state, "state");
    QTEST(text, "output");
    QTEST(pos, "pos");
}

} // namespace

class LoginDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so no history carries over.
    void init() { store_history({}); }

    void repo_validator_data()
    {
        validator_table();
        auto row = [](const char* in, State st, const char* out, int pos) {
            QTest::newRow(in) << QString(in) << int(st) << QString(out) << pos;
        };
        row("host:80/r", State::Acceptable, "host:80/r", 9);
        row("  host:80/r  ", State::Acceptable, "host:80/r", 9);
        // 65535 is the highest port accepted; the rows further down refuse 0 and 65536.
        row("host:65535/a/b", State::Acceptable, "host:65535/a/b", 14);
        row("bob@host:80/r", State::Acceptable, "bob@host:80/r", 13);
        row("", State::Intermediate, "", 0);
        // Blanks around the text are removed only when the rest is acceptable; here they stay, and
        // so does the cursor.
        row("   ", State::Intermediate, "   ", 3);
        row("host", State::Intermediate, "host", 4);
        row("host:", State::Intermediate, "host:", 5);
        row("host:80", State::Intermediate, "host:80", 7);
        row("host:80/", State::Intermediate, "host:80/", 8);
        // The port is missing, so the cursor moves from the end, 7, to 5, right behind the colon
        // where it belongs.
        row("host:/r", State::Intermediate, "host:/r", 5);
        // Here the host is missing, and the cursor goes to 2, in front of the colon.
        row("  :80/r", State::Intermediate, "  :80/r", 2);
        // parse_repo refuses these; they stay incomplete.
        row("@host:80/r", State::Intermediate, "@host:80/r", 10);
        row("bob@:80/r", State::Intermediate, "bob@:80/r", 9);
        // A blank inside the text is invalid at once, even though the address is still incomplete,
        // and the cursor stays at the end.
        row("ho st", State::Invalid, "ho st", 5);
        row("ho st:80/r", State::Invalid, "ho st:80/r", 10);
        row("host:80/r r", State::Invalid, "host:80/r r", 11);
        row("host:8x/r", State::Invalid, "host:8x/r", 9);
        row("host:0/r", State::Invalid, "host:0/r", 8);
        row("host:65536/r", State::Invalid, "host:65536/r", 12);
        row("host:8 0", State::Invalid, "host:8 0", 8);
    }
    void repo_validator() { check_validator(vorn::RepoValidator{}); }

    void user_validator_data()
    {
        validator_table();
        auto row = [](const char* in, State st, const char* out, int pos) {
            QTest::newRow(in) << QString::fromUtf8(in) << int(st) << QString::fromUtf8(out) << pos;
        };
        row("a", State::Acceptable, "a", 1);
        row("a.b1", State::Acceptable, "a.b1", 4);
        row("  a.b1 ", State::Acceptable, "a.b1", 4);
        row("", State::Intermediate, "", 0);
        // A name that breaks the rules is incomplete, not invalid, and the cursor lands behind the
        // first character that doesn't fit: 1 here, 3 in "a..b", 2 in "a_b".
        row("1a", State::Intermediate, "1a", 1);
        row(" 1a", State::Intermediate, " 1a", 2);
        row("a..b", State::Intermediate, "a..b", 3);
        row("a.", State::Intermediate, "a.", 2);
        row("a_b", State::Intermediate, "a_b", 2);
        // The two bytes form one character, so the cursor position is 3 and not 4.
        row("ab\xc3\xa9", State::Intermediate, "ab\xc3\xa9", 3);
    }
    void user_validator() { check_validator(vorn::UserValidator{}); }

    void pass_validator_data()
    {
        validator_table();
        // The input serves as the expected output too: a password is never altered, and blanks
        // around it count.
        auto row = [](const char* name, const QString& in, State st, int pos) {
            QTest::newRow(name) << in << int(st) << in << pos;
        };
        row("empty", "", State::Intermediate, 0);
        row("blanks", " a b ", State::Acceptable, 5);
        // The cursor goes in front of the offending character: index 2 here, 1 in the next row.
        row("line feed", "ab\ncd", State::Invalid, 2);
        row("carriage return", "x\ry", State::Invalid, 1);
    }
    void pass_validator() { check_validator(vorn::PassValidator{}); }

    void accept_records_history_and_get_splits()
    {
        login_dialog d;
        QVERIFY(log_in(d, "bob@vorn.example:8443/mouse-17", "alice", "pw 1"));
        // An entry is the user, an at sign and the repo field as typed, which may contain an at
        // sign of its own.
        QCOMPARE(stored_history(), QStringList{"alice@bob@vorn.example:8443/mouse-17"});
        std::string user, host, repo, password;
        std::uint16_t port = 0;
        d.get(user, host, port, repo, password);
        // The user comes from the user field; the "bob@" of the repo field appears in none of the
        // five values.
        QCOMPARE(user, std::string{"alice"});
        QCOMPARE(host, std::string{"vorn.example"});
        QCOMPARE(port, std::uint16_t{8443});
        QCOMPARE(repo, std::string{"mouse-17"});
        QCOMPARE(password, std::string{"pw 1"});
    }

    void unacceptable_field_takes_focus()
    {
        login_dialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        fields f = fields_of(d);
        // Focus starts on the first field; each refusal moves it to the first bad one.
        QVERIFY(!log_in(d, "host:80/r", "1a", "pw"));
        QCOMPARE(d.focusWidget(), f.user);
        QVERIFY(!log_in(d, "host:80/r", "alice", ""));
        QCOMPARE(d.focusWidget(), f.pass);
        // All three fields are unacceptable here, and the focus goes to the first of them.
        QVERIFY(!log_in(d, "host:80", "1a", ""));
        QCOMPARE(d.focusWidget(), f.repo);
        QVERIFY(d.isVisible());
        // A refused login must not reach the history.
        QCOMPARE(stored_history(), QStringList{});
    }

    void history_keeps_sixteen_newest()
    {
        QVariantList old;
        for (int i = 0; i < 16; ++i)
            old << QString("u@h:1/r%1").arg(i);
        store_history(old);
        login_dialog d;
        QCOMPARE(shown_history(d).first(), QString("u@h:1/r15"));
        QCOMPARE(shown_history(d).size(), 16);
        QVERIFY(log_in(d, "h:1/new", "u", "p"));
        QStringList now = stored_history();
        QCOMPARE(now.size(), 16);
        QCOMPARE(now.last(), QString("u@h:1/new"));
        // The list was full, so the new entry pushed out the oldest, r0, and r1 is now first.
        QCOMPARE(now.first(), QString("u@h:1/r1"));
        // A second dialog shows what was stored, not what the first one held in memory.
        login_dialog again;
        QCOMPARE(shown_history(again).first(), QString("u@h:1/new"));
        QCOMPARE(shown_history(again).last(), QString("u@h:1/r1"));
    }

    void older_entry_moves_to_top()
    {
        store_history({"u@h:1/a", "u@h:1/b", "u@h:1/c"});
        login_dialog d;
        QVERIFY(log_in(d, "h:1/a", "u", "p"));
        // The entry is moved, not added again: still three entries, with "a" now the newest.
        QCOMPARE(stored_history(), (QStringList{"u@h:1/b", "u@h:1/c", "u@h:1/a"}));
    }

    void newest_entry_writes_nothing()
    {
        // Were the history rewritten, the element that is no string would be dropped.
        store_history({QByteArray("\x01\x02"), "u@h:1/a"});
        login_dialog d;
        // The foreign element is left out of the list, though it is still in the settings.
        QCOMPARE(shown_history(d), QStringList{"u@h:1/a"});
        QVERIFY(log_in(d, "h:1/a", "u", "p"));
        QCOMPARE(stored_history(), (QStringList{"<other>", "u@h:1/a"}));

        // A new entry rewrites it without the foreign element.
        QVERIFY(log_in(d, "h:1/b", "u", "p"));
        QCOMPARE(stored_history(), (QStringList{"u@h:1/a", "u@h:1/b"}));
    }

    void cancel_leaves_settings()
    {
        store_history({"u@h:1/a"});
        login_dialog d;
        fields f = fields_of(d);
        // The fields are filled with acceptable values, so that only the cancelling can account
        // for the unchanged history.
        f.repo->setText("h:1/z");
        f.user->setText("u");
        f.pass->setText("p");
        d.findChild<QDialogButtonBox*>("button_box")->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(stored_history(), QStringList{"u@h:1/a"});
    }

    void selecting_history_fills_fields()
    {
        // The last element is the newest, so carol's entry is row 0 and the one without an at sign
        // row 1.
        store_history({"no-at-sign", "carol@alice@h:2/r"});
        login_dialog d;
        fields f = fields_of(d);
        f.pass->setText("kept");
        auto* list = d.findChild<QListWidget*>("history");
        list->setCurrentRow(0);
        // The entry is split at its first at sign; the second one stays in the repo field.
        QCOMPARE(f.user->text(), QString("carol"));
        QCOMPARE(f.repo->text(), QString("alice@h:2/r"));
        QCOMPARE(f.pass->text(), QString("kept"));
        list->setCurrentRow(1);
        // An entry that can't be split is hidden, and making it current leaves the fields as they
        // were.
        QVERIFY(list->item(1)->isHidden());
        QCOMPARE(f.user->text(), QString("carol"));

        // Activating an item logs in with it.
        list->setCurrentRow(0);
        // The password typed earlier is still in its field, so activating the item is enough to
        // log in. The entry is the newest already, and the history keeps its order.
        emit list->itemActivated(list->item(0));
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(stored_history(), (QStringList{"no-at-sign", "carol@alice@h:2/r"}));
    }

    void screenshots()
    {
        // Sample entries for the picture; the fields below repeat the newer one.
        store_history({"alice@vorn.example:8443/mouse-17", "bob@localhost:4433/demo"});
        login_dialog d;
        fields f = fields_of(d);
        f.repo->setText("localhost:4433/demo");
        f.user->setText("bob");
        f.pass->setText("secret");
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        vorn_test::screenshot(d, "login-dialog");
    }
};

// Expands to a main that sets up the private configuration directory before the application, so
// the histories written here stay out of the user's own settings.
VORN_GUI_TEST_MAIN(LoginDialogTest)

#include "login-dialog-test.moc"
