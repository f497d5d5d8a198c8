// The translation catalogue of a Qt program of the system, beside the library's own.
#pragma once

class QString;

namespace vorn {

// Loads the catalogue "<name>.<locale>" of the system locale from the installation's
// "vorn/translations" directory and installs it in the application; the texts stay untranslated
// when there is none. The translator belongs to the application object, which must exist.
void install_program_translation(const QString& name);

} // namespace vorn
