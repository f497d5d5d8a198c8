/*
 * Drives the about dialog through the links on its labels and checks the page shown, the text on
 * it and the URLs that leave for the desktop. The tests find widgets by object name and emit the
 * label's signal themselves, so most need no visible window. The main function has two roles:
 * normally it runs the test object, but with --child-no-gl it prints the system information and
 * exits. One test starts the program again in that second role, with OpenGL switched off in the
 * child's environment.
 */
#include "gui-test.hh"
#include "vorn/gui/about-dialog.hh"
#include "vorn/gui/application"
#include "vorn/home-page.hh"

#include <QDesktopServices>
#include <QLabel>
#include <QProcess>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QUrl>
#include <cstdio>
#include <string_view>

using vorn::AboutDialog;

namespace {

// Receives the URLs that the dialog hands to the desktop.
class UrlSink : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened << url; }
};

// Names the page on top of the stack by its object name, so the tests don't depend on page
// indexes. The dialog must contain the stack, as the lookup is dereferenced directly.
QString page(AboutDialog& d)
{
    return d.findChild<QStackedWidget*>("stackedWidget")->currentWidget()->objectName();
}

// Takes any link, even one the label doesn't offer, which lets a test send an unknown address.
// Callers look at the page right afterwards, so the dialog has to react within the emit.
void click(AboutDialog& d, const char* label, const QString& link)
{
    emit d.findChild<QLabel*>(label)->linkActivated(link);
}

} // namespace

class AboutDialogTest : public QObject {
    Q_OBJECT

private slots:
    void about_page()
    {
        AboutDialog d;
        QCOMPARE(d.objectName(), QString("vorn__about_dialog"));
        QCOMPARE(d.windowTitle(), QString("About"));
        QCOMPARE(page(d), QString("about"));
        QCOMPARE(d.findChild<QLabel*>("app_name")->text(), QString("Vorn"));
        QCOMPARE(d.findChild<QLabel*>("app_version")->text(), QString("1.1.0.11"));
        QCOMPARE(d.findChild<QLabel*>("app_comment")->text(),
                 QString("Vorn accelerates projectome reconstruction"));
        QVERIFY(!d.findChild<QLabel*>("app_icon")->pixmap(Qt::ReturnByValue).isNull());

        // Only the homepage link carries this marker, because the other three stay inside the
        // dialog.
        QString marker = " <img src=':/images/ext-link.svg' width='8' height='8'>";
        QStringList links = d.findChild<QLabel*>("links")->text().split("<br />");
        QCOMPARE(
            links,
            (QStringList{
                "<a href='about:credits'><span>Credits</span></a>",
                "<a href='about:licenses'><span>Licenses</span></a>",
                "<a href='about:system'><span>System Info</span></a>",
                QString("<a href='%1'><span>Homepage</span></a>%2").arg(vorn::home_page, marker),
            }));
    }

    void links_switch_pages()
    {
        AboutDialog d;
        click(d, "links", "about:credits");
        QCOMPARE(page(d), QString("credits"));
        click(d, "links_2", "about:back");
        QCOMPARE(page(d), QString("about"));
        click(d, "links", "about:licenses");
        QCOMPARE(page(d), QString("licenses"));
        // An unknown about: address must leave the current page as it is.
        click(d, "links_3", "about:nothing");
        QCOMPARE(page(d), QString("licenses"));
        click(d, "links_3", "about:back");
        click(d, "links", "about:system");
        QCOMPARE(page(d), QString("sysinfo"));
        click(d, "links_4", "about:back");
        QCOMPARE(page(d), QString("about"));
    }

    void external_links_go_to_the_desktop()
    {
        UrlSink sink;
        QDesktopServices::setUrlHandler("https", &sink, "open");
        // With this scheme registered too, a license link passed on by the dialog would land in
        // the sink and be counted.
        QDesktopServices::setUrlHandler("license", &sink, "open");
        AboutDialog d;
        click(d, "links", "license:GPL-3.0-or-later");
        QCOMPARE(sink.opened.size(), 0);
        click(d, "links", vorn::home_page);
        QCOMPARE(sink.opened, QList<QUrl>{QUrl(vorn::home_page)});
        QCOMPARE(page(d), QString("about"));
        // Handlers are registered for the whole process, while the sink is a local object, so they
        // are removed before it goes.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("license");
    }

    void system_information_without_opengl()
    {
        // A process without OpenGL still shows the page, with the driver lines marked.
        QProcess p;
        // The new environment replaces the inherited one completely, so it starts as a copy and
        // gains one variable.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_XCB_GL_INTEGRATION", "none");
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {"--child-no-gl"});
        QVERIFY(p.waitForFinished(30000));
        QString out = QString::fromUtf8(p.readAllStandardOutput());
        // The exit code means something only after a normal exit, hence the order of the two
        // conditions.
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                 qPrintable(p.readAllStandardError()));
        QVERIFY2(out.contains("OpenGL Vendor: (not available)\n"), qPrintable(out));
        QVERIFY(out.contains("OpenGL Renderer: (not available)\n"));
    }

    void system_information_names_the_gl_driver()
    {
        AboutDialog d;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        vorn_test::screenshot(d, "about-dialog");
        click(d, "links", "about:system");
        QString text = d.findChild<QTextBrowser*>("text_sysinfo")->toPlainText();
        QStringList lines = text.split('\n');
        QCOMPARE(lines.size(), 8); // seven lines, each ending in a line feed
        QVERIFY(lines[0].startsWith("CPU: "));
        QVERIFY(lines[1].startsWith("Kernel: linux "));
        QVERIFY(lines[2].startsWith("Device: "));
        QCOMPARE(lines[3], QString("Qt: %1 (%2)").arg(qVersion(), QT_VERSION_STR));
        // The prefix is 15 characters long, so a longer line proves that a vendor name follows it.
        QVERIFY2(lines[4].startsWith("OpenGL Vendor: ") && lines[4].size() > 15, qPrintable(text));
        // A driver may provide a later version than the one requested, so 4.x passes as well.
        QVERIFY2(lines[5].startsWith("OpenGL Version: 3.3") ||
                     lines[5].startsWith("OpenGL Version: 4."),
                 qPrintable(text));
        QVERIFY(lines[6].startsWith("OpenGL Renderer: "));
        QVERIFY(!text.contains("(not available)"));
        vorn_test::screenshot(d, "about-dialog-sysinfo");

        // A second visit shows the same text, filled once.
        click(d, "links_4", "about:back");
        // A marker text: if the second visit filled the page again, it would be overwritten.
        d.findChild<QTextBrowser*>("text_sysinfo")->setPlainText("kept");
        click(d, "links", "about:system");
        QCOMPARE(d.findChild<QTextBrowser*>("text_sysinfo")->toPlainText(), QString("kept"));
    }
};

int main(int argc, char** argv)
{
    // Must come before the guard, since it sets the environment that Qt reads. Destroyed in
    // reverse order, the application goes before its configuration directory.
    vorn_test::isolated_config config;
    vorn::Application::guard app;
    if (argc == 2 && std::string_view{argv[1]} == "--child-no-gl") {
        AboutDialog d;
        click(d, "links", "about:system");
        std::fputs(d.findChild<QTextBrowser*>("text_sysinfo")->toPlainText().toUtf8(), stdout);
        return 0;
    }
    AboutDialogTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "about-dialog-test.moc"
