// Shared set-up of the GUI library's test programs: a private configuration directory for
// QSettings (XDG_CONFIG_HOME in a temporary directory, made before Qt reads it), and screenshots
// of widgets into the build tree for a person to look at.
#pragma once

#include "vorn-test/screenshot.hh"
#include "vorn/gui/application"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <cstdlib>

namespace vorn_test {

// Owns the temporary configuration directory of one test program.
class isolated_config {
public:
    isolated_config()
    {
        if (!_dir.isValid())
            std::abort();
        qputenv("XDG_CONFIG_HOME", _dir.path().toLocal8Bit());
        QDir{_dir.path()}.mkdir("runtime");
        QFile::setPermissions(_dir.filePath("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", _dir.filePath("runtime").toLocal8Bit());
    }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
};

// Saves a picture of the widget as <build dir>/screenshots/<name>.png.
inline void screenshot(QWidget& w, const QString& name)
{
    QString file = vorn::test::screenshot_path(name);
    QVERIFY2(w.grab().save(file), qPrintable(file));
}

} // namespace vorn_test

// A test main that runs the test object under the library's application object.
#define VORN_GUI_TEST_MAIN(TestClass)                                                              \
    int main(int argc, char** argv)                                                                \
    {                                                                                              \
        vorn_test::isolated_config config;                                                         \
        vorn::Application::guard app;                                                              \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
