// Opening the server's stored files (data files, catalogs, state files) beneath the directory
// they belong to, so that a symbolic link planted inside that directory, or a name that climbs
// out of it, can never make the server read or write anything elsewhere.
//
// The kernel resolves the name in one call (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS). Where the kernel lacks that call, or a sandbox forbids it, the name is
// walked component by component instead: each directory opened with O_DIRECTORY and O_NOFOLLOW
// relative to the one before, the last component with O_NOFOLLOW. Both give the same answers.
#pragma once

#include "gather/unique-fd.hh"

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorn::gather_fs {

// Opens rel beneath the directory root (a descriptor) with the open flags (O_CLOEXEC is always
// added; mode counts only with O_CREAT). No symbolic link is followed, neither on the way nor
// as the last component, and no name leaves root (an absolute name, or ".." above root).
// On failure the result is empty and errno tells why: ELOOP for a symbolic link, EXDEV for a
// name that leaves root, EINVAL for a name holding a NUL byte, else what opening gives
// (ENOENT, ENOTDIR, EACCES, ...).
unique_fd open_beneath(int root, std::string_view rel, int flags, mode_t mode = 0);
// The same beneath the directory root_dir, which itself is reached as the process finds it,
// links included: where the data directory's parts live is the operator's choice.
unique_fd open_beneath(const std::string& root_dir, std::string_view rel, int flags,
                       mode_t mode = 0);

// The directory root_dir, as the root of the calls above; empty with errno on failure.
unique_fd open_root(const std::string& root_dir);

// The directory rel beneath root (root itself for an empty rel), opened under the same rules;
// with create set, every missing component is made (mode 0777 less the umask) on the way.
unique_fd open_dir_beneath(int root, std::string_view rel, bool create);

// Whether an error of the calls above means that the name was refused (a symbolic link on the
// way, or a name leaving its root), which callers answer as they answer a missing file.
constexpr bool refused(int err) noexcept
{
    return err == ELOOP || err == EXDEV;
}

// How names are resolved: by the kernel where it can (falling back to walking when it answers
// ENOSYS or EPERM), or always by walking. Tests choose walking to exercise the fallback.
enum class resolution { kernel, walk };
void set_resolution(resolution r) noexcept;

} // namespace vorn::gather_fs
