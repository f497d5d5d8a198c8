#include "gather/open-beneath.hh"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

namespace vorn::gather_fs {

namespace {

std::atomic<bool> walk_always{false};
// Set once the kernel has answered that it has no openat2; later calls walk at once.
std::atomic<bool> kernel_lacks_openat2{false};

// Whether name, in the directory dir, is a symbolic link (which O_NOFOLLOW together with
// O_DIRECTORY reports as ENOTDIR, like any other non-directory).
bool is_link(int dir, const std::string& name)
{
    struct stat st;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_no_follow(int dir, const std::string& name, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOTDIR && (flags & O_DIRECTORY) && is_link(dir, name))
            errno = ELOOP;
        return -1;
    }
    if (flags & O_PATH) {
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
        struct stat st;
        if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
            int err = S_ISLNK(st.st_mode) ? ELOOP : errno;
            ::close(fd);
            errno = err;
            return -1;
        }
    }
    return fd;
}

// The fallback: one component at a time, each directory opened relative to the one before and
// kept until the walk ends, so that ".." goes back to the directory it came from and can never
// go above root.
unique_fd walk(int root, std::string_view rel, int flags, mode_t mode)
{
    if (!rel.empty() && rel.front() == '/') {
        errno = EXDEV;
        return {};
    }
    std::vector<unique_fd> entered;
    auto current = [&] { return entered.empty() ? root : entered.back().get(); };
    std::size_t start = 0;
    for (;;) {
        std::size_t end = rel.find('/', start);
        bool last = end == std::string_view::npos;
        std::string name(rel.substr(start, last ? std::string_view::npos : end - start));
        if (name == "..") {
            if (entered.empty()) {
                errno = EXDEV;
                return {};
            }
            entered.pop_back();
            name = ".";
        } else if (name.empty()) {
            name = ".";
        }
        if (last) {
            // An empty rel names nothing, as it does for the kernel.
            if (rel.empty()) {
                errno = ENOENT;
                return {};
            }
            return unique_fd(open_no_follow(current(), name, flags, mode));
        }
        if (name != ".") {
            unique_fd dir(open_no_follow(current(), name, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
            if (!dir)
                return {};
            entered.push_back(std::move(dir));
        }
        start = end + 1;
    }
}

unique_fd kernel_open(int root, const char* name, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    // EAGAIN: the kernel could not be sure that a ".." stayed beneath root while a rename ran
    // beside it; asking again settles it.
    long fd;
    int tries = 0;
    do
        fd = ::syscall(SYS_openat2, root, name, &how, sizeof how);
    while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 8)));
    return unique_fd(static_cast<int>(fd));
}

} // namespace

void set_resolution(resolution r) noexcept
{
    walk_always.store(r == resolution::walk, std::memory_order_relaxed);
}

unique_fd open_beneath(int root, std::string_view rel, int flags, mode_t mode)
{
    if (rel.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return {};
    }
    flags |= O_CLOEXEC;
    if (!walk_always.load(std::memory_order_relaxed) &&
        !kernel_lacks_openat2.load(std::memory_order_relaxed)) {
        // The name with its terminating NUL; a usual one on the stack, as every download asks.
        char shortname[256];
        std::string longname;
        const char* name = shortname;
        if (rel.size() < sizeof shortname) {
            std::memcpy(shortname, rel.data(), rel.size());
            shortname[rel.size()] = '\0';
        } else {
            longname = rel;
            name = longname.c_str();
        }
        unique_fd fd = kernel_open(root, name, flags, mode);
        if (fd || (errno != ENOSYS && errno != EPERM))
            return fd;
        // EPERM may also come from the file itself (one that is immutable, for instance); the
        // walk then answers it again.
        if (errno == ENOSYS)
            kernel_lacks_openat2.store(true, std::memory_order_relaxed);
    }
    return walk(root, rel, flags, mode);
}

unique_fd open_root(const std::string& root_dir)
{
    int fd;
    do
        fd = ::open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return unique_fd(fd);
}

unique_fd open_beneath(const std::string& root_dir, std::string_view rel, int flags, mode_t mode)
{
    unique_fd root = open_root(root_dir);
    if (!root)
        return {};
    return open_beneath(root.get(), rel, flags, mode);
}

unique_fd open_dir_beneath(int root, std::string_view rel, bool create)
{
    constexpr int dir_flags = O_PATH | O_DIRECTORY;
    if (!create || rel.empty())
        return open_beneath(root, rel.empty() ? "." : rel, dir_flags);
    unique_fd cur = open_beneath(root, ".", dir_flags);
    std::size_t start = 0;
    while (cur && start <= rel.size()) {
        std::size_t end = rel.find('/', start);
        if (end == std::string_view::npos)
            end = rel.size();
        std::string name(rel.substr(start, end - start));
        start = end + 1;
        if (name.empty())
            continue;
        unique_fd next = open_beneath(cur.get(), name, dir_flags);
        if (!next && errno == ENOENT) {
            // Made here or by someone else meanwhile: either way it is opened again beneath cur,
            // so a link that appeared in its place is refused.
            if (::mkdirat(cur.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return {};
            next = open_beneath(cur.get(), name, dir_flags);
        }
        cur = std::move(next);
    }
    return cur;
}

} // namespace vorn::gather_fs
