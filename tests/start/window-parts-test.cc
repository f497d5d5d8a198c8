// The start window's parts in process: the module table's model, the delegate's row size, the
// form, and a module that cannot be started.
#include "start/factories-model.hh"
#include "start/list-delegate.hh"
#include "start/start-window.hh"
#include "vorn-test/screenshot.hh"
#include "vorn-test/temp-dir.hh"
#include "vorn/gui/application"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QtTest>
#include <filesystem>
#include <sys/stat.h>

using vorn::FactoriesModel;

namespace {

void screenshot(QWidget& w, const QString& name)
{
    // QVERIFY2 returns only from this helper: a failed save marks the running test as failed, but
    // the caller carries on.
    QVERIFY2(vorn::test::save_screenshot(w.grab().toImage(), name), qPrintable(name));
}

// Closes every message box that a start attempt shows, noting its title, text and icon, so that
// the modal box does not hold up the test.
class box_closer {
public:
    box_closer()
    {
        _timer.setInterval(10);
        // A modal box runs its own event loop inside the key press that caused it, and this timer
        // keeps firing in that loop. Without it the press would not return until somebody closed
        // the box.
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            // Title, text and icon are copied out before accept() closes the box, since the box
            // may be gone afterwards.
            boxes.push_back({box->windowTitle(), box->text(), box->icon()});
            // The size is checked after the push, so 1 means the first box; later ones are
            // recorded without a picture.
            if (boxes.size() == 1)
                screenshot(*box, QStringLiteral("start-error-box"));
            box->accept();
        });
        _timer.start();
    }
    struct seen {
        QString title, text;
        QMessageBox::Icon icon;
    };
    std::vector<seen> boxes;

private:
    // As a member, the timer stops and drops its connection when the closer goes, so the lambda
    // cannot run with a dangling this.
    QTimer _timer;
};

} // namespace

class StartWindowTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // QtTest calls init() before each test function. The table of factories is shared by the
        // whole process, so switching every entry on gives each test the same start, whatever an
        // earlier one disabled.
        for (auto& f : vorn::factories)
            f.enabled = true;
    }

    void model_rows_roles_and_flags()
    {
        FactoriesModel m;
        QCOMPARE(m.rowCount(), 2);
        QCOMPARE(m.columnCount(), 1);
        const QModelIndex first = m.index(0, 0);
        QVERIFY(first.isValid());
        // Nothing below a row, and nothing beside or after the two rows.
        QCOMPARE(m.rowCount(first), 0);
        QCOMPARE(m.columnCount(first), 0);
        QVERIFY(!m.parent(first).isValid());
        // The four bad indexes are one past the last row, a negative row, a second column, and a
        // child of a valid row.
        for (auto bad : {m.index(2, 0), m.index(-1, 0), m.index(0, 1), m.index(0, 0, first)})
            QVERIFY(!bad.isValid());

        QCOMPARE(m.data(m.index(0, 0)).toString(), QStringLiteral("Proofread tracing results."));
        QCOMPARE(m.data(m.index(1, 0)).toString(), QStringLiteral("Edit tracing results."));
        // The model changes the weight only; the point size has to stay that of a default font.
        QFont font = m.data(first, Qt::FontRole).value<QFont>();
        QCOMPARE(font.weight(), 75);
        QCOMPARE(font.pointSizeF(), QFont{}.pointSizeF());
        // Roles that the model does not serve must give an invalid QVariant, so that the view
        // draws no check box, icon or tool tip for them.
        for (int role : {int(Qt::EditRole), int(Qt::ToolTipRole), int(Qt::CheckStateRole),
                         int(Qt::DecorationRole)})
            QVERIFY(!m.data(first, role).isValid());
        QVERIFY(!m.data(QModelIndex{}).isValid());

        // The comparison is with the whole set of flags, so an extra flag fails the test just as a
        // lacking one does.
        const Qt::ItemFlags on = Qt::ItemIsSelectable | Qt::ItemIsUserCheckable |
                                 Qt::ItemNeverHasChildren | Qt::ItemIsEnabled;
        QCOMPARE(m.flags(m.index(0, 0)), on);
        QCOMPARE(m.flags(m.index(1, 0)), on);
        QCOMPARE(m.flags(QModelIndex{}), Qt::NoItemFlags);

        // The spy has to exist before disable() is called, or it would miss the signal.
        QSignalSpy changed{&m, &QAbstractItemModel::dataChanged};
        m.disable(1);
        QCOMPARE(changed.count(), 1);
        // The first index selects the emission and the second its argument: [0][0] is the top left
        // index of the first dataChanged.
        QCOMPARE(changed[0][0].value<QModelIndex>(), m.index(1, 0));
        QCOMPARE(m.flags(m.index(1, 0)), on & ~Qt::ItemIsEnabled);
        QCOMPARE(m.flags(m.index(0, 0)), on);
    }

    // The form: title, size, actions (text, tool tip, shortcut, menu role, menu), the list view.
    void form()
    {
        vorn::start_window w{""};
        QCOMPARE(w.windowTitle(), QStringLiteral("Start"));
        QCOMPARE(w.objectName(), QStringLiteral("vorn__start_window"));
        QCOMPARE(w.size(), QSize(200, 300));
        struct row {
            const char* name;
            const char* text;
            const char* tip;
            const char* shortcut;
            QAction::MenuRole role;
            const char* menu;
        };
        // One entry per action. QtTest finds no row by itself, so the checks below pass the name
        // as the message where they can.
        const row rows[] = {
            {"file_run", "&Run...", "Select and start a sub-module.", "Ctrl+R",
             QAction::ApplicationSpecificRole, "menu_file"},
            {"file_options", "&Options...", "Show configuration dialog.", "Ctrl+O",
             QAction::PreferencesRole, "menu_file"},
            {"file_quit", "&Quit", "Close all windows and quit.", "Ctrl+Q", QAction::QuitRole,
             "menu_file"},
            {"help_manual", "&Manual...", "Show manual.", "F1", QAction::TextHeuristicRole,
             "menu_help"},
            {"help_about", "&About...", "Show about dialog.", "Shift+F1", QAction::AboutRole,
             "menu_help"},
        };
        for (const auto& r : rows) {
            auto* a = w.findChild<QAction*>(r.name);
            // QVERIFY2 leaves the test when the action is not found, which keeps the lines below
            // from using a null pointer.
            QVERIFY2(a, r.name);
            QCOMPARE(a->text(), QString{r.text});
            QCOMPARE(a->toolTip(), QString{r.tip});
            QCOMPARE(a->shortcut(), QKeySequence{r.shortcut});
            QCOMPARE(a->menuRole(), r.role);
            auto* menu = w.findChild<QMenu*>(r.menu);
            QVERIFY2(menu && menu->actions().contains(a), r.name);
        }
        QCOMPARE(w.findChild<QMenu*>("menu_file")->title(), QStringLiteral("&File"));
        QCOMPARE(w.findChild<QMenu*>("menu_help")->title(), QStringLiteral("&Help"));
        // Three and two actions make up the five entries of the table, so an action or separator
        // added to either menu fails here until the table has it too.
        QCOMPARE(w.findChild<QMenu*>("menu_file")->actions().size(), 3);
        QCOMPARE(w.findChild<QMenu*>("menu_help")->actions().size(), 2);
        // The order of the menus in the bar counts, hence the access by position.
        auto bar = w.menuBar()->actions();
        QCOMPARE(bar.size(), 2);
        QCOMPARE(bar[0]->menu()->objectName(), QStringLiteral("menu_file"));
        QCOMPARE(bar[1]->menu()->objectName(), QStringLiteral("menu_help"));
        auto* view = w.findChild<QListView*>("list_view");
        QVERIFY(view);
        QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(qobject_cast<vorn::ListDelegate*>(view->itemDelegate()));
    }

    // Run, Options and Manual reach hooks that show nothing; About opens the about dialog over
    // the window, and a second About raises that one instead of opening another.
    void menu_actions()
    {
        vorn::start_window w{""};
        w.show();
        // Taken after show(), so the count already holds the window itself, and any later
        // difference comes from the triggered actions.
        auto windows = QApplication::topLevelWidgets().size();
        for (const char* name : {"file_run", "file_options", "help_manual"})
            w.findChild<QAction*>(name)->trigger();
        QCOMPARE(QApplication::topLevelWidgets().size(), windows);
        w.findChild<QAction*>("help_about")->trigger();
        w.findChild<QAction*>("help_about")->trigger();
        // The search covers the window's children only, so it also shows that the dialog has the
        // window as its parent. The test uses no pointer to it after the window goes.
        auto abouts = w.findChildren<QDialog*>();
        QCOMPARE(abouts.size(), 1);
        QVERIFY(abouts[0]->isVisible());
        QCOMPARE(QApplication::topLevelWidgets().size(), windows + 1);
    }

    // Each row is the standard delegate's size for its bold description, 32 wider and twice as
    // high, as the shown list lays it out.
    void row_size()
    {
        vorn::start_window w{""};
        w.show();
        // The rows get their final geometry once the window is on screen; visualRect below depends
        // on that.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = w.findChild<QListView*>("list_view");
        QStyleOptionViewItem option;
        // initFrom takes over palette, metrics and state but not the font member of the item
        // option, so the font is set separately.
        option.initFrom(view);
        option.font = view->font();
        QStyledItemDelegate standard;
        for (int row = 0; row < 2; ++row) {
            QModelIndex i = view->model()->index(row, 0);
            // The standard delegate reads the font role from the model, so base is already
            // measured in the bold font. For a base of 150 by 20 the expected size is 182 by 40.
            QSize base = standard.sizeHint(option, i);
            QCOMPARE(view->itemDelegate()->sizeHint(option, i),
                     QSize(base.width() + 32, base.height() * 2));
            QCOMPARE(view->visualRect(i).height(), base.height() * 2);
        }
        screenshot(w, QStringLiteral("start-window"));
    }

    // A module whose program is missing: the box says so, the row greys out and stays so (Return
    // again starts nothing and shows nothing), and the window stays.
    void failed_start_disables_the_row()
    {
        vorn::test::temp_dir dir;
        // QPointer turns null if the window deletes itself, which makes the check near the end
        // meaningful. The window is on the heap because a self-deleting one could not be on the
        // stack.
        QPointer<vorn::start_window> w = new vorn::start_window{dir.path().string()};
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        auto* view = w->findChild<QListView*>("list_view");
        QModelIndex fix = view->model()->index(1, 0);
        view->setFocus();
        view->setCurrentIndex(fix);

        // Created before the key press, because the box is already open when keyClick is still
        // running.
        box_closer closer;
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(closer.boxes.size(), std::size_t{1});
        QCOMPARE(closer.boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(closer.boxes[0].icon, QMessageBox::Critical);
        // The message names the full path that was tried: for a directory /tmp/x its second line
        // starts with /tmp/x/vorn-fix.
        QCOMPARE(closer.boxes[0].text,
                 QStringLiteral("failed to start\n%1/vorn-fix: No such file or directory")
                     .arg(QString::fromStdString(dir.path().string())));
        QVERIFY(!(view->model()->flags(fix) & Qt::ItemIsEnabled));
        QVERIFY(view->model()->flags(view->model()->index(0, 0)) & Qt::ItemIsEnabled);
        screenshot(*w, QStringLiteral("start-window-fix-greyed"));

        // Now present but the row is off for this run: nothing starts, no second box.
        dir.write("vorn-fix", "#!/bin/sh\ntouch \"$0.ran\"\n");
        ::chmod((dir / "vorn-fix").c_str(), 0755);
        // The script written above would leave vorn-fix.ran beside itself if it ran. Selecting the
        // row again makes sure that Return is aimed at it.
        view->setCurrentIndex(fix);
        QTest::keyClick(view, Qt::Key_Return);
        // A double click is the other way to activate a row, so it is tried on the disabled one as
        // well.
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(fix).center());
        QCOMPARE(closer.boxes.size(), std::size_t{1});
        QVERIFY(!(view->model()->flags(fix) & Qt::ItemIsEnabled));
        // Carries out any deleteLater() still pending. Otherwise a window that had scheduled its
        // own deletion would still pass the two checks that follow.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(w);
        QVERIFY(w->isVisible());
        QVERIFY(!QFile::exists(QString::fromStdString((dir / "vorn-fix.ran").string())));
        delete w;
    }

    // Without the installation's program directory nothing is started, not even a program of
    // that name at the root or in the working directory.
    void unknown_program_directory()
    {
        vorn::test::temp_dir cwd;
        cwd.write("vorn-proofread", "#!/bin/sh\ntouch \"$0.ran\"\n");
        ::chmod((cwd / "vorn-proofread").c_str(), 0755);
        // With this working directory a bare relative vorn-proofread would resolve to the script
        // above, which leaves a .ran file when it runs.
        std::filesystem::current_path(cwd.path());
        vorn::start_window w{""};
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = w.findChild<QListView*>("list_view");
        box_closer closer;
        view->setCurrentIndex(view->model()->index(0, 0));
        // The keypad's Enter, whereas the test before uses Return; both have to activate the row.
        QTest::keyClick(view, Qt::Key_Enter);
        QCOMPARE(closer.boxes.size(), std::size_t{1});
        QCOMPARE(closer.boxes[0].text,
                 QStringLiteral("failed to start\nvorn-proofread: the installation's program "
                                "directory is unknown"));
        QVERIFY(!(view->model()->flags(view->model()->index(0, 0)) & Qt::ItemIsEnabled));
        QVERIFY(!std::filesystem::exists(cwd / "vorn-proofread.ran"));
    }
};

int main(int argc, char** argv)
{
    // Widgets need a living application object, so the guard comes before the test object and is
    // destroyed after it.
    vorn::Application::guard app;
    StartWindowTest test;
    // qExec gives the number of failed tests, so the exit status is 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "window-parts-test.moc"
