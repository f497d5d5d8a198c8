#include "vorn/gui/application"

#include "vorn/gui/about-dialog.hh"
#include "vorn/gui/identity.hh"
#include "vorn/paths.hh"
#include "vorn/print.hh"
#include "vorn/tls-client.hh"
#include "vorn/version.hh"

#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QMainWindow>
#include <QSurfaceFormat>
#include <QTranslator>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vorn {

Application* Application::_instance = nullptr;
int Application::_inst_refc = 0;

namespace {

// The argument vector handed to Qt: the single word "vorn". It lives until the library is
// unloaded, because QApplication keeps referring to it.
struct argument_record {
    int argc = 0;
    std::vector<std::string> words;
    std::vector<char*> argv;

    void rebuild()
    {
        words.assign({"vorn"});
        argv.clear();
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(words.size());
    }
};

argument_record& qt_arguments()
{
    static argument_record record;
    return record;
}

// Where the library's translations are: the installed data directory's "vorn/translations", or,
// in a build tree, the library's build directory named by the build's Makefile.
QString translations_dir(std::string_view data)
{
    if (!data.empty())
        return QString::fromUtf8(data.data(), static_cast<int>(data.size())) +
               QStringLiteral("/vorn/translations");
    std::ifstream in{std::string{data} + "/Makefile"};
    constexpr std::string_view key = "CMAKE_BINARY_DIR = ";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0)
            return QString::fromStdString(line.substr(key.size())) +
                   QStringLiteral("/source/guilib");
    }
    return {};
}

unsigned pool_size()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

void Application::create_instance()
{
    // clang-format off
    vorn_assert(_instance==nullptr);
    // clang-format on
    auto& args = qt_arguments();
    args.rebuild();

    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(3, 3);
    QSurfaceFormat::setDefaultFormat(format);

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);

    _instance = new Application{args.argc, args.argv.data()};
}

void Application::destroy_instance()
{
    // clang-format off
    vorn_assert(_instance!=nullptr);
    // clang-format on
    delete _instance;
    _instance = nullptr;
}

Application::Application(int& argc, char** argv)
    : QApplication{argc, argv}, _tls{make_client_tls_context()}, _pool{pool_size()},
      _translator{new QTranslator{this}}
{
    std::string_view data = datadir();
    QString dir = translations_dir(data);
    print("1,: ", dir.toStdString());
    if (_translator->load(QLocale{}, QString{}, QString{}, dir))
        installTranslator(_translator);

    setApplicationName(QString::fromUtf8(gui::application_name));
    setApplicationVersion(QString::fromUtf8(version_text));
    setOrganizationDomain(QString::fromUtf8(gui::organization_domain));
    setOrganizationName(QString::fromUtf8(gui::organization_name));
    setApplicationDisplayName(QStringLiteral("Vorn"));

    QIcon::setThemeName(QStringLiteral("Adwaita"));
    QStringList paths = QIcon::themeSearchPaths();
    paths.append(QString::fromUtf8(data.data(), static_cast<int>(data.size())) +
                 QStringLiteral("/icons"));
    QIcon::setThemeSearchPaths(paths);

    QString id = QString::fromUtf8(gui::desktop_id);
    QIcon icon = QIcon::hasThemeIcon(id) ? QIcon::fromTheme(id)
                                         : QIcon::fromTheme(QStringLiteral("app-icon"));
    // Without the icon theme installed (its fall-back to our compiled-in hicolor icons goes
    // through it), take the compiled-in picture itself.
    if (icon.isNull())
        icon = QIcon{QStringLiteral(":/icons/hicolor/scalable/apps/app-icon.svg")};
    setWindowIcon(icon);
}

Application::~Application()
{
    removeTranslator(_translator);
    delete _translator;
}

int Application::exec()
{
    _gui_thread = std::this_thread::get_id();
    // A run that ended for lack of work leaves the io_context stopped; a later exec runs it again.
    _io.restart();
    auto work = boost::asio::make_work_guard(_io);
    std::thread io{[this] {
        print("begin run");
        _io.run();
        print("end run");
    }};
    // The io thread ends when the io_context runs out of work: once the work guard is gone and
    // every pending operation has completed. The io_context is never stopped here.
    struct join_io {
        decltype(work)& guard;
        std::thread& thread;
        ~join_io()
        {
            guard.reset();
            thread.join();
        }
    } join{work, io};
    return QApplication::exec();
}

void Application::request_quit()
{
    QCoreApplication::postEvent(_instance, new QEvent{quit_request_event}, Qt::NormalEventPriority);
}

bool Application::event(QEvent* e)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(e);
#endif
    switch (static_cast<int>(e->type())) {
    case callback_event:
        (*static_cast<CallbackEvent*>(e))();
        return true;
    case quit_request_event:
        handle_quit_request();
        return true;
    default:
        return QApplication::event(e);
    }
}

// Closes the main windows one at a time, in Qt's order of the top-level widgets, and quits when
// none is left. A window that refuses to close ends the request; the program keeps running.
void Application::handle_quit_request()
{
    print("quit request");
    for (;;) {
        QWidgetList tops = topLevelWidgets();
        QMainWindow* main = nullptr;
        for (QWidget* w : tops) {
            print("try: ", static_cast<const void*>(w));
            if ((main = qobject_cast<QMainWindow*>(w)))
                break;
        }
        if (!main) {
            QCoreApplication::quit();
            return;
        }
        if (!main->close())
            return;
        delete main;
    }
}

bool Application::notify(QObject* receiver, QEvent* e)
{
    return QApplication::notify(receiver, e);
}

void Application::show_about_dialog(QWidget& parent)
{
    for (QWidget* w : topLevelWidgets()) {
        if (auto* about = qobject_cast<AboutDialog*>(w)) {
            about->show_about_page();
            about->show();
            about->raise();
            about->activateWindow();
            return;
        }
    }
    auto* about = new AboutDialog{&parent};
    about->show();
}

void Application::show_start_window(QWidget*) {}

void Application::show_start_window(Program*, int, char**, QWidget*) {}

void Application::show_options_dialog(QWidget&) {}

void Application::display_help(QWidget&, const QString&) {}

} // namespace vorn
