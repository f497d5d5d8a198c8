#include "vorn/paths.hh"

#include "vorn/detail/install-layout.hh"
#include "vorn/print.hh"
#include "vorn/utility.hh"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef VORN_INSTALL_PREFIX
#error "VORN_INSTALL_PREFIX must name the installation prefix"
#endif

namespace vorn {

namespace {

namespace fs = std::filesystem;
using paths_PRIV::install_dir;

constexpr std::string_view prefix = VORN_INSTALL_PREFIX;

// The build-time directories, "P/bin" and so on.
struct build_dirs {
    std::string bin, data, lib, libexec, locale, sysconf;
    build_dirs()
    {
        std::string p(prefix);
        bin = p + "/bin";
        data = p + "/share";
        lib = p + "/lib";
        libexec = p + "/libexec";
        locale = p + "/share/locale";
        sysconf = p + "/etc";
    }
};

const build_dirs& build_time()
{
    static const build_dirs dirs;
    return dirs;
}

std::string find_exe_dir()
{
    // The kernel's link names the executable's full path; its directory is the text before the
    // last "/".
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buf.size()) {
            std::string_view name(buf.data(), static_cast<size_t>(n));
            size_t slash = name.rfind('/');
            return slash == std::string_view::npos ? std::string()
                                                   : std::string(name.substr(0, slash));
        }
        buf.resize(buf.size() * 2);
    }
}

const std::string& exe_dir()
{
    static const std::string dir = [] {
        std::string d = find_exe_dir();
        print(1, "bindir: ", d);
        return d;
    }();
    return dir;
}

std::string lookup(std::string_view build_dir)
{
    std::string dir = install_dir(exe_dir(), build_time().bin, build_dir);
    print(1, " dir: ", build_dir, ": ", dir);
    return dir;
}

} // namespace

std::string_view selfdir()
{
    return exe_dir();
}

std::string_view bindir()
{
    static const std::string dir = lookup(build_time().bin);
    return dir;
}

std::string_view datadir()
{
    static const std::string dir = lookup(build_time().data);
    return dir;
}

std::string_view libdir()
{
    static const std::string dir = lookup(build_time().lib);
    return dir;
}

std::string_view libexecdir()
{
    static const std::string dir = lookup(build_time().libexec);
    return dir;
}

std::string_view localedir()
{
    static const std::string dir = lookup(build_time().locale);
    return dir;
}

std::string_view sysconfdir()
{
    static const std::string dir = lookup(build_time().sysconf);
    return dir;
}

namespace {

fs::path find_homedir()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    // No usable $HOME: ask the password database for the user's entry.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    if (found && found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return {};
}

} // namespace

const fs::path& get_homedir()
{
    static const fs::path home = [] {
        fs::path h = find_homedir();
        if (!h.empty())
            print("homedir: ", h);
        return h;
    }();
    return home;
}

const fs::path& get_cachedir()
{
    // Filled once it has been made; a failed creation leaves it unset so that the next call
    // tries again. Once set it never changes, so the reference stays valid.
    static std::mutex lock;
    static std::optional<fs::path> cache;
    std::lock_guard guard(lock);
    if (cache)
        return *cache;

    fs::path base;
    // An empty XDG_CACHE_HOME counts as unset, as the XDG convention has it.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        base = xdg;
    else
        base = get_homedir() / ".cache";
    fs::path dir = base / "Vorn";

    if (!fs::exists(fs::status(dir))) {
        fs::create_directories(dir);
        // Marks the directory for backup tools; a failure to make it is harmless.
        if (std::FILE* tag = std::fopen((dir / "CACHEDIR.TAG").c_str(), "wb"))
            std::fclose(tag);
    }
    cache = std::move(dir);
    return *cache;
}

fs::path get_cachepath(std::string_view name)
{
    std::string digest = calculate_sha256(name);
    fs::path dir = get_cachedir() / digest.substr(0, 2);
    if (!fs::exists(fs::status(dir)))
        fs::create_directories(dir);
    return dir / digest;
}

} // namespace vorn
