#include "gather/opened-file.hh"

#include "gather/open-beneath.hh"

#include <cerrno>
#include <fcntl.h>

namespace vorn::gather_http {

namespace {

// The status of the file just opened; a descriptor whose status cannot be read is given up.
void take_status(opened_file& f)
{
    if (::fstat(f.fd.get(), &f.st) == 0) {
        f.have_status = true;
    } else {
        f.error = errno;
        f.fd.reset();
    }
}

} // namespace

opened_file open_for_answer(const std::string& path)
{
    opened_file f;
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    f.fd.reset(fd);
    if (f.fd) {
        take_status(f);
    } else {
        f.error = errno;
        // A file that exists but cannot be read still has a tag.
        f.have_status = f.error != ENOENT && ::stat(path.c_str(), &f.st) == 0;
    }
    return f;
}

opened_file open_for_answer(const gather_env::stored_file& sf, gather_fs::root_cache& roots)
{
    opened_file f;
    if (!sf) {
        f.error = ENOENT;
        return f;
    }
    int root = roots.get(sf.root);
    if (root < 0) {
        f.error = errno;
        return f;
    }
    f.fd = gather_fs::open_beneath(root, sf.rel, O_RDONLY);
    if (f.fd) {
        take_status(f);
        return f;
    }
    f.error = errno;
    if (gather_fs::refused(f.error)) {
        f.error = ENOENT;
    } else if (f.error != ENOENT) {
        // Found but not readable (no read permission): its status, still beneath its directory.
        gather_fs::unique_fd any = gather_fs::open_beneath(root, sf.rel, O_PATH);
        f.have_status = any && ::fstat(any.get(), &f.st) == 0;
    }
    return f;
}

} // namespace vorn::gather_http
