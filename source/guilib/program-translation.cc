/*
 * Loads a program's own translation for the current locale and installs it in the running
 * application, which must already exist.
 */
#include "vorn/gui/program-translation.hh"

#include "vorn/gui/application"
#include "vorn/paths.hh"

#include <QLocale>
#include <QString>
#include <QTranslator>
#include <string_view>

namespace vorn {

void install_program_translation(const QString& name)
{
    vorn_assert(Application::_instance);
    auto* translator = new QTranslator{Application::_instance};
    const std::string_view data = datadir();
    const QString dir = QString::fromUtf8(data.data(), static_cast<int>(data.size())) +
                        QStringLiteral("/vorn/translations");
    // The "." joins name and language, as in "name.de.qm". With no matching file the translator is
    // of no use and is deleted.
    if (translator->load(QLocale{}, name, QStringLiteral("."), dir))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

} // namespace vorn
