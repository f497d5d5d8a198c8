// Pictures that GUI tests save for a person to look at, as <build dir>/screenshots/<name>.png.
// Header-only: the including test program links Qt's Gui module (Widgets for pictures of
// widgets) and defines VORN_TEST_BINARY_DIR, as the test helpers of CMake do.
#pragma once

#include <QDir>
#include <QImage>
#include <QString>

namespace vorn::test {

// The file of the screenshot name; its directory is created when missing.
inline QString screenshot_path(const QString& name)
{
    QDir dir{QStringLiteral(VORN_TEST_BINARY_DIR)};
    dir.mkpath(QStringLiteral("screenshots"));
    return dir.filePath(QStringLiteral("screenshots/%1.png").arg(name));
}

// Saves the picture as the screenshot name; false when it cannot be written.
inline bool save_screenshot(const QImage& image, const QString& name)
{
    return image.save(screenshot_path(name));
}

} // namespace vorn::test
