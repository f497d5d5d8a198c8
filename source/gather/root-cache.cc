#include "gather/root-cache.hh"

#include "gather/open-beneath.hh"

#include <cerrno>
#include <sys/stat.h>

namespace vorn::gather_fs {

int root_cache::get(const std::string& root_dir)
{
    struct stat st;
    if (::stat(root_dir.c_str(), &st) != 0)
        return -1;
    if (_fd && _path == root_dir && st.st_dev == _dev && st.st_ino == _ino)
        return _fd.get();
    _fd = open_root(root_dir);
    if (!_fd)
        return -1;
    // The directory opened is the one now at the path, which may differ from the one just
    // looked at if it was replaced in between: keep what was opened.
    if (::fstat(_fd.get(), &st) != 0) {
        int err = errno;
        _fd.reset();
        errno = err;
        return -1;
    }
    _path = root_dir;
    _dev = st.st_dev;
    _ino = st.st_ino;
    return _fd.get();
}

} // namespace vorn::gather_fs
