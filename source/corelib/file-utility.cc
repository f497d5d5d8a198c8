// File tests, local paths as URLs, and file replacement with a dated backup.
#include "vorn/error.hh"
#include "vorn/mt-safety-locks.hh"
#include "vorn/utility.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

namespace {

[[noreturn]] void throw_rename_error(int err)
{
    throw_runtime_error("rename(): ", std::strerror(err));
}

// to@YYYY-MM-DD@hhmmss from the modification time, at most 259 characters.
std::string backup_name(const char* to, std::time_t mtime)
{
    std::tm tm{};
    {
        std::lock_guard lock(MT_SAFETY_LOCKS::tmbuf);
        localtime_r(&mtime, &tm);
    }
    char name[260];
    std::snprintf(name, sizeof name, "%s@%d-%02d-%02d@%02d%02d%02d", to, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

} // namespace

bool test_file(char code, const char* path)
{
    struct stat st;
    if (::stat(path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return false;
        throw_runtime_error("stat error");
    }
    switch (code) {
    case 'd':
        return S_ISDIR(st.st_mode);
    case 'e':
        return true;
    case 'f':
        return S_ISREG(st.st_mode);
    default:
        throw_runtime_error("unknown code");
    }
}

std::string to_url_if_path(std::string_view text)
{
    std::filesystem::path path(text);
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::status_known(status) || !std::filesystem::exists(status))
        return {};
    if (!(path.has_root_name() && path.has_root_directory()))
        path = std::filesystem::absolute(path);
    auto utf8 = path.u8string();
    return "file://" + std::string(utf8.begin(), utf8.end());
}

int rename_with_backup(const char* from, const char* to)
{
    struct stat st;
    if (::stat(to, &st) != 0) {
        if (!from)
            return -1;
        if (std::rename(from, to) != 0)
            throw_rename_error(errno);
        return 0;
    }
    std::string backup = backup_name(to, st.st_mtime);
    if (!from) {
        if (std::rename(to, backup.c_str()) != 0)
            throw_rename_error(errno);
        return 0;
    }

    // The backup is a second name of the old file, so that to stays in place until the new file
    // replaces it in one step. A backup of the same second is replaced, as a rename would.
    int rc = ::link(to, backup.c_str());
    if (rc != 0 && errno == EEXIST && ::unlink(backup.c_str()) == 0)
        rc = ::link(to, backup.c_str());
    if (rc == 0) {
        if (std::rename(from, to) != 0) {
            int err = errno;
            ::unlink(backup.c_str()); // to still holds the old file
            throw_rename_error(err);
        }
        return 0;
    }

    // No hard links on this file system: move the old file aside, and back on failure.
    if (std::rename(to, backup.c_str()) != 0)
        throw_rename_error(errno);
    if (std::rename(from, to) != 0) {
        int err = errno;
        std::rename(backup.c_str(), to);
        throw_rename_error(err);
    }
    return 0;
}

} // namespace vorn
