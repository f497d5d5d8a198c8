// An owned file descriptor: closed when its holder goes, movable, never copied.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace vorn::gather_fs {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : _fd(fd) {}
    unique_fd(unique_fd&& o) noexcept : _fd(std::exchange(o._fd, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o._fd, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    explicit operator bool() const noexcept { return _fd >= 0; }
    int get() const noexcept { return _fd; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(_fd, -1); }
    // Closes the descriptor held (keeping errno as it was, so that a failure reported beside an
    // empty descriptor survives it) and holds fd instead.
    void reset(int fd = -1) noexcept
    {
        if (_fd >= 0) {
            int saved = errno;
            ::close(_fd);
            errno = saved;
        }
        _fd = fd;
    }

private:
    int _fd = -1;
};

} // namespace vorn::gather_fs
