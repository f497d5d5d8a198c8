#include "export/write-behind.hh"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace vorn::exporter {

bool write_fully(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

write_behind::write_behind(int fd) : _fd(fd), _thread([this] { run(); }) {}

write_behind::~write_behind()
{
    finish();
}

bool write_behind::submit(std::vector<char>& buf, std::size_t n)
{
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _pending_n == 0; });
    if (_failed || _stop)
        return false;
    if (n == 0)
        return true;
    std::swap(_pending, buf);
    _pending_n = n;
    _cv.notify_all();
    return true;
}

bool write_behind::write_now(const char* p, std::size_t n)
{
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _pending_n == 0; });
    if (_failed || _stop)
        return false;
    // The thread stays idle until the next submit, which comes from this caller.
    lock.unlock();
    bool ok = write_fully(_fd, p, n);
    _written += n;
    start_writeback();
    if (!ok) {
        lock.lock();
        _failed = true;
    }
    return ok;
}

bool write_behind::finish()
{
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [this] { return _pending_n == 0; });
        _stop = true;
        _cv.notify_all();
    }
    if (_thread.joinable())
        _thread.join();
    return !_failed;
}

void write_behind::start_writeback()
{
    // Starts the disk writes of what is written so far without waiting for them, so that the
    // caller's final sync finds little left to do and the kernel's work on them happens here,
    // beside the caller's. A failure is harmless: that sync reports what matters.
    constexpr std::uint64_t step = 8 << 20;
    if (_written - _writeback < step)
        return;
    ::sync_file_range(_fd, static_cast<off_t>(_writeback),
                      static_cast<off_t>(_written - _writeback), SYNC_FILE_RANGE_WRITE);
    _writeback = _written;
}

void write_behind::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _cv.wait(lock, [this] { return _pending_n != 0 || _stop; });
        if (_pending_n == 0)
            return;
        // submit leaves _pending alone while _pending_n is not 0: it is ours to read unlocked.
        lock.unlock();
        bool ok = write_fully(_fd, _pending.data(), _pending_n);
        _written += _pending_n;
        start_writeback();
        lock.lock();
        if (!ok)
            _failed = true;
        _pending_n = 0;
        _cv.notify_all();
    }
}

} // namespace vorn::exporter
