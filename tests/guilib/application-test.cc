// ctest-labels: tsan
#include "gui-test.hh"
#include "vorn/future.hh"
#include "vorn/gui/about-dialog.hh"
#include "vorn/gui/application"
#include "vorn/gui/gui-program.hh"
#include "vorn/gui/identity.hh"

#include <QCloseEvent>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QProcess>
#include <QStackedWidget>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <vector>

using vorn::Application;

namespace {

// Valid only while a guard or create_instance keeps the application alive, as the pointer is
// dereferenced unchecked.
Application& app()
{
    return *Application::_instance;
}

// A main window that records its closing and may refuse it.
class Window : public QMainWindow {
public:
    // The log is held by reference and written to until the window is destroyed, so it must
    // outlive the window.
    Window(std::vector<QString>& log, QString name, bool refuse = false)
        : _log{log}, _name{std::move(name)}, _refuse{refuse}
    {
        // The signal comes from QObject's destructor, when the members of Window are already gone.
        // The lambda therefore holds its own copy of the name and refers to the caller's vector,
        // not to _log.
        connect(this, &QObject::destroyed, [&log, n = _name] { log.push_back("deleted " + n); });
    }
    bool refuse() const { return _refuse; }
    void set_refuse(bool r) { _refuse = r; }

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // Logged before the event is answered, so a closing always stands ahead of the deletion
        // that follows it.
        _log.push_back((_refuse ? "refused " : "closed ") + _name);
        e->setAccepted(!_refuse);
    }

private:
    std::vector<QString>& _log;
    QString _name;
    bool _refuse;
};

// Runs a child copy of this program in one of the modes handled by main, returns its exit
// code and standard error.
std::pair<int, QString> run_child(const QString& mode)
{
    // These modes need a process of their own: some end in a failed assertion, others need a time
    // without an application, while this process holds a guard throughout.
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {mode});
    p.waitForFinished(30000);
    // A crashed child has no usable exit code; -1 makes an abort count as a failure for callers
    // that test for nonzero.
    int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return {code, QString::fromLocal8Bit(p.readAllStandardError())};
}

// A program module whose main window asks to quit as soon as the loop runs.
class DemoProgram : public vorn::GuiProgram {
public:
    // Counts the calls of main_window; a single run is expected to make one.
    int windows = 0;
    QWidget* main_window(int, char**) override
    {
        ++windows;
        auto* w = new QMainWindow;
        // Queued, not called directly, so that the window has been returned to the caller before
        // the request is handled.
        boost::asio::execution::execute(app().get_executor(), [] { Application::request_quit(); });
        return w;
    }
};

} // namespace

class ApplicationTest : public QObject {
    Q_OBJECT

private slots:
    void identity_and_services()
    {
        QCOMPARE(QCoreApplication::applicationName(), QString("Vorn"));
        QCOMPARE(QCoreApplication::applicationVersion(), QString("1.1.0.11"));
        QCOMPARE(QCoreApplication::organizationName(), QString(vorn::gui::organization_name));
        QCOMPARE(QCoreApplication::organizationDomain(), QString(vorn::gui::organization_domain));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QString("Vorn"));
        // The guard is given no command line, so this list is the application's own and not the
        // arguments of the test program.
        QCOMPARE(QCoreApplication::arguments(), QStringList{"vorn"});
        QCOMPARE(QIcon::themeName(), QString("Adwaita"));
        QVERIFY(QIcon::themeSearchPaths().last().endsWith("/icons"));
        QVERIFY(!QGuiApplication::windowIcon().isNull());
        if (QGuiApplication::platformName() != "offscreen") { // no icon theme there
            QVERIFY(QIcon::hasThemeIcon("app-icon"));         // from the compiled-in theme
            QVERIFY(QIcon::hasThemeIcon("tracing-extend"));
        }
        QVERIFY(QFile::exists(":/images/ext-link.svg"));
        QCOMPARE(QSurfaceFormat::defaultFormat().profile(), QSurfaceFormat::CoreProfile);
        QCOMPARE(QSurfaceFormat::defaultFormat().majorVersion(), 3);
        QCOMPARE(QSurfaceFormat::defaultFormat().minorVersion(), 3);
        // Qt requires this attribute to be set before the application object is constructed, so a
        // user of the guard could not add it afterwards.
        QVERIFY(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));

        // The TLS client context checks the server's certificate.
        SSL_CTX* ctx = Application::tls_context().native_handle();
        // The mode is a set of flags, so the peer bit is tested alone and others may accompany it.
        QVERIFY(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER);

        // The GUI executor's context is the application itself.
        auto ex = app().get_executor();
        // Compares addresses: the query has to yield the very application object, not an equal
        // one.
        QCOMPARE(&boost::asio::query(ex, boost::asio::execution::context), &app());
        QVERIFY(ex == Application::gui_executor());
        // This is the thread that built the application, yet the answer is no until the loop runs.
        // Qt Test calls the slots in declaration order, so this check comes before the tests that
        // call exec.
        QVERIFY(!ex.running_in_this_thread()); // exec has not run yet
    }

    void instance_asserts()
    {
        // Looking for the asserted expression in the output tells this failure from any other way
        // of dying.
        auto [code, err] = run_child("--child-create-twice");
        QVERIFY2(code != 0, qPrintable(err));
        QVERIFY2(err.contains("_instance==nullptr"), qPrintable(err));

        std::tie(code, err) = run_child("--child-destroy-none");
        QVERIFY(code != 0);
        QVERIFY2(err.contains("_instance!=nullptr"), qPrintable(err));

        // Only overlapping lives are refused; creating again after a destroy has to work.
        std::tie(code, err) = run_child("--child-recreate");
        QVERIFY2(code == 0, qPrintable(err));
    }

    void translation_follows_the_locale()
    {
        // The translations lie where an installed tree keeps them: <bin>/../share/vorn/....
        qputenv("LANG", "de_DE.UTF-8");
        // LC_ALL overrides LANG, so both are set in case the environment already has one. The
        // child inherits them.
        qputenv("LC_ALL", "de_DE.UTF-8");
        auto [code, err] = run_child("--child-translated");
        // Cleared before the check, because a failing QVERIFY2 returns at once and later children
        // would inherit the German locale.
        qunsetenv("LC_ALL");
        qunsetenv("LANG");
        QVERIFY2(code == 0, qPrintable(err));
    }

    void callbacks_run_on_gui_thread_in_order()
    {
        constexpr int threads = 4, per_thread = 200;
        // One list for each posting thread. The callbacks that fill them run one after another on
        // the GUI thread, so the lists need no lock.
        std::vector<std::vector<int>> seen(threads);
        std::atomic<int> off_thread{0};
        std::atomic<int> done{0};
        auto ex = app().get_executor();

        // Posted before exec: queued until the loop runs.
        bool early = false;
        boost::asio::execution::execute(ex, [&] { early = true; });

        std::vector<std::thread> posters;
        // The timer fires from inside the running loop, so the early callback must have been
        // delivered by then, and the threads post while the loop is busy.
        QTimer::singleShot(0, [&] {
            QVERIFY(early);
            for (int t = 0; t < threads; ++t) {
                posters.emplace_back([&, t] {
                    for (int i = 0; i < per_thread; ++i) {
                        // The thread number and counter are captured by value, as both variables
                        // will have changed or gone by the time the callback runs.
                        boost::asio::execution::execute(ex, [&, t, i] {
                            if (!app().get_executor().running_in_this_thread())
                                ++off_thread;
                            seen[t].push_back(i);
                            // The last of the 4 * 200 = 800 callbacks ends the loop, so exec can't
                            // return through this request while some are still to run.
                            if (++done == threads * per_thread)
                                Application::request_quit();
                        });
                    }
                });
            }
        });
        app().exec();
        // A thread may still be leaving its loop after its last callback has run, so each one is
        // joined before the locals it refers to go away.
        for (auto& p : posters)
            p.join();
        QCOMPARE(off_thread.load(), 0);
        for (auto& s : seen) {
            // The size is checked as well, since a list with lost callbacks would still be sorted.
            // No order is required between different threads.
            QCOMPARE(int(s.size()), per_thread);
            QVERIFY(std::is_sorted(s.begin(), s.end()));
        }
    }

    void post_through_asio_and_from_io_thread()
    {
        // boost::asio::post on the GUI executor, from a handler running on the io thread.
        std::atomic<bool> on_gui{false};
        // The chain goes from the io thread to the GUI thread, and only its last link asks to
        // quit, so the captured locals outlive both handlers.
        boost::asio::post(Application::io_context(), [&] {
            QVERIFY(!app().get_executor().running_in_this_thread());
            boost::asio::post(app().get_executor(), [&] {
                on_gui = app().get_executor().running_in_this_thread();
                Application::request_quit();
            });
        });
        app().exec();
        QVERIFY(on_gui);
    }

    void futures_continue_on_the_gui_thread()
    {
        // A promise set on a pool thread; its continuation runs on the GUI thread.
        vorn::promise<int> p;
        auto f = p.get_future();
        bool on_gui = false;
        int value = 0;
        f.async_wait(app().get_executor(), [&](vorn::likely<int>&& r) {
            on_gui = app().get_executor().running_in_this_thread();
            // An error becomes -1, so it fails the comparison with 42 below.
            value = r ? r.get() : -1;
            Application::request_quit();
        });
        // The promise is moved into the handler, which has to be mutable because set changes it.
        // The continuation was attached beforehand, so it is waiting when the value arrives.
        boost::asio::post(Application::thread_pool(), [p = std::move(p)]() mutable { p.set(42); });
        app().exec();
        QVERIFY(on_gui);
        QCOMPARE(value, 42);
    }

    void continuation_dropped_after_shutdown()
    {
        auto [code, err] = run_child("--child-shutdown");
        QVERIFY2(code == 0, qPrintable(err));
    }

    void exec_waits_for_io_work()
    {
        // Work that keeps rescheduling itself, and a timer still running when the loop quits.
        constexpr int rounds = 2000;
        // A plain int is enough: each step posts the next as its last act, so no two steps
        // overlap, and the test reads the count after exec.
        int count = 0;
        bool timer_fired = false;
        // Held in a std::function so that it can post itself. Step 1999 posts one more and step
        // 2000 posts none, which makes the final count exactly 2000.
        std::function<void()> step = [&] {
            if (++count < rounds)
                boost::asio::post(Application::io_context(), step);
        };
        boost::asio::steady_timer timer{Application::io_context(), std::chrono::milliseconds(50)};
        // A cancelled wait reports an error, so the flag tells a timer that ran out from one cut
        // off at shutdown.
        timer.async_wait([&](boost::system::error_code ec) { timer_fired = !ec; });
        boost::asio::post(Application::io_context(), step);
        // The request is made before the loop starts, so the steps and the 50 ms timer can finish
        // only if exec itself waits for them.
        Application::request_quit();
        app().exec();
        QCOMPARE(count, rounds);
        QVERIFY(timer_fired);
    }

    void unrun_callbacks_are_destroyed_with_the_event()
    {
        auto token = std::make_shared<int>(0);
        boost::asio::execution::execute(app().get_executor(), [token] { ++*token; });
        // One reference is the local token, the other the copy inside the queued callback.
        QCOMPARE(token.use_count(), 2);
        // Events for the application are deleted unrun when it removes them.
        QCoreApplication::removePostedEvents(&app(), Application::callback_event);
        // Back to one reference, so the callback was destroyed with its event; the value still
        // being 0 shows that it wasn't called.
        QCOMPARE(token.use_count(), 1);
        QCOMPARE(*token, 0);
    }

    void quit_with_no_windows_quits()
    {
        // Made before exec, the request must be kept until the loop runs; otherwise exec would
        // never return here.
        Application::request_quit();
        QCOMPARE(app().exec(), 0);
    }

    void quit_closes_main_windows_in_order()
    {
        std::vector<QString> log;
        auto* a = new Window{log, "a"};
        auto* b = new Window{log, "b"};
        // Visible, but no main window: it must neither hold up the quit nor be deleted by it, so
        // the test deletes it itself.
        auto* dialog = new QDialog;
        a->show();
        b->show();
        dialog->show();
        Application::request_quit();
        app().exec();
        // Two entries for each window: one for its closing, one for its deletion.
        QCOMPARE(int(log.size()), 4);
        // Each window is closed and deleted before the next one is asked.
        QString first = log[0].mid(7), second = first == "a" ? "b" : "a";
        // Which window goes first is left open, so the expected list is built from the first
        // entry. "closed " has seven characters, so mid(7) turns "closed b" into "b".
        QCOMPARE(log, (std::vector<QString>{"closed " + first, "deleted " + first,
                                            "closed " + second, "deleted " + second}));
        delete dialog;
    }

    void refusing_window_keeps_program_running()
    {
        std::vector<QString> log;
        // A QPointer turns null when its window is deleted, which is how the end of the test sees
        // that both are gone.
        QPointer<Window> a = new Window{log, "a", true};
        QPointer<Window> b = new Window{log, "b", true};
        a->show();
        b->show();
        bool still_running = false;
        std::vector<QString> at_callback;
        Application::request_quit();
        // Runs after the quit request was handled: nothing but one refusal has happened.
        boost::asio::execution::execute(app().get_executor(), [&] {
            still_running = true;
            // A snapshot, because the second request below adds more entries to the log.
            at_callback = log;
            a->set_refuse(false);
            b->set_refuse(false);
            Application::request_quit();
        });
        app().exec();
        QVERIFY(still_running);
        // Both windows would refuse, but the first refusal ends the round and the other is not
        // asked. The five entries in the end are this refusal plus a closing and a deletion for
        // each window.
        QCOMPARE(int(at_callback.size()), 1);
        QVERIFY(at_callback[0].startsWith("refused "));
        QCOMPARE(int(log.size()), 5);
        QVERIFY(!a && !b);
    }

    void gui_program_runs_under_the_application()
    {
        // The application is held already: the program's run shares it and leaves it alive.
        DemoProgram program;
        QCOMPARE(program.run(0, nullptr), 0);
        QCOMPARE(program.windows, 1);
        // The one remaining reference is the guard in main.
        QCOMPARE(Application::_inst_refc, 1);
        QVERIFY(Application::_instance);

        // Without a holder, run creates the application and destroys it at the end.
        auto [code, err] = run_child("--child-program");
        QVERIFY2(code == 0, qPrintable(err));
    }

    void about_dialog_is_reused()
    {
        // The dialog is looked up as a child of this widget, so it is deleted with it when the
        // test ends.
        QWidget parent;
        app().show_about_dialog(parent);
        auto dialogs = [] {
            // A dialog with a parent is still a top-level widget, and hidden ones are listed too,
            // so a second dialog could not go unnoticed.
            int n = 0;
            for (QWidget* w : QApplication::topLevelWidgets())
                n += qobject_cast<vorn::AboutDialog*>(w) != nullptr;
            return n;
        };
        QCOMPARE(dialogs(), 1);
        auto* about = parent.findChild<vorn::AboutDialog*>();
        QVERIFY(about);
        auto* stack = about->findChild<QStackedWidget*>("stackedWidget");
        // Leaves the first page before hiding, so that the second showing has a page to reset.
        stack->setCurrentIndex(3);
        about->hide();
        app().show_about_dialog(parent);
        QCOMPARE(dialogs(), 1);
        QVERIFY(about->isVisible());
        QCOMPARE(stack->currentWidget()->objectName(), QString("about"));
    }
};

int main(int argc, char** argv)
{
    vorn_test::isolated_config config;
    // The child modes are handled before the guard below, as several of them need to start without
    // an application.
    if (argc == 2 && std::string_view{argv[1]}.starts_with("--child-")) {
        std::string mode = argv[1];
        if (mode == "--child-create-twice") {
            // The second call is expected to abort. Should it return, control reaches the return
            // of 2 at the end, which the parent tells apart by the missing assertion text.
            Application::create_instance();
            Application::create_instance();
        } else if (mode == "--child-destroy-none") {
            Application::destroy_instance();
        } else if (mode == "--child-shutdown") {
            // A continuation parked on the GUI executor when the application goes away is
            // destroyed unrun once its promise is set.
            auto token = std::make_shared<int>(0);
            // Declared outside the inner block, so that the promise outlives the application and
            // is set only after it has gone.
            vorn::promise<int> p;
            {
                Application::guard guard;
                p.get_future().async_wait(app().get_executor(),
                                          [token](vorn::likely<int>&&) { ++*token; });
            }
            p.set(1);
            // One reference left means the parked continuation was destroyed, and 0 that it never
            // ran. A failed check exits with 3, a mode that falls through with 2.
            return token.use_count() == 1 && *token == 0 ? 0 : 3;
        } else if (mode == "--child-program") {
            DemoProgram program;
            int r = program.run(0, nullptr);
            // With no other holder, the run must leave neither an instance nor a reference behind.
            return r == 0 && program.windows == 1 && !Application::_instance &&
                           Application::_inst_refc == 0
                       ? 0
                       : 3;
        } else if (mode == "--child-translated") {
            Application::guard guard;
            // Without a loaded translation, translate returns the source text "Login", and the
            // comparison fails.
            return QCoreApplication::translate("vorn::login_dialog", "Login") == "Anmeldung" ? 0
                                                                                             : 3;
        } else if (mode == "--child-recreate") {
            Application::create_instance();
            Application::destroy_instance();
            Application::create_instance();
            bool ok =
                Application::_instance != nullptr && QCoreApplication::applicationName() == "Vorn";
            Application::destroy_instance();
            return ok ? 0 : 3;
        }
        return 2;
    }
    Application::guard guard;
    ApplicationTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "application-test.moc"
