// Where a program finds its installed files and the user's files.
//
// The installation directories are found relative to the running executable, so that an
// installed tree can be moved as a whole: an executable that sits in a directory named "bin"
// finds its data in "<that bin>/../share", its plug-ins in "<that bin>/../lib" and so on. Every
// value is computed once per process (thread-safe) and kept; later changes of the environment
// have no effect.
#pragma once

#include <filesystem>
#include <string_view>

namespace vorn {

// Directory of the running executable (empty when the system does not tell).
std::string_view selfdir();

// Installation directories; empty when the executable lies outside a "bin" directory.
std::string_view bindir();
std::string_view datadir();
std::string_view libdir();
std::string_view libexecdir();
std::string_view localedir();
std::string_view sysconfdir();

// The user's home directory: $HOME, else the password database; an empty path when neither
// gives one.
const std::filesystem::path& get_homedir();

// The per-user cache directory: $XDG_CACHE_HOME/Vorn, else ~/.cache/Vorn. Created (with an empty
// CACHEDIR.TAG) when missing. Throws std::filesystem::filesystem_error when it cannot be created;
// the next call then tries again.
const std::filesystem::path& get_cachedir();

// The cache file for a name: <cache dir>/<first two digits>/<64 digits> of the name's SHA-256
// digest. Creates the two-digit directory when missing; the file itself is left alone.
std::filesystem::path get_cachepath(std::string_view name);

} // namespace vorn
