/*
 * Writes through a stream into a temporary file beside the target, which commit renames into place
 * and the destructor otherwise discards.
 */
#include "convert/output-file.hh"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::convert {

output_file::output_file(const std::string& path, const char* open_error)
    : _path(path), _temp(path + ".tmp-XXXXXX"), _stream(nullptr)
{
    // mkstemp replaces the X's inside _temp, so _temp holds the real name from here on.
    _fd = ::mkstemp(_temp.data());
    if (_fd < 0)
        throw std::runtime_error(open_error);
    // mkstemp makes the file private; give it the mode a newly created file would get.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(_fd, 0666 & ~mask);
    _buf = std::make_unique<fd_outbuf>(_fd);
    _stream.rdbuf(_buf.get());
}

output_file::~output_file()
{
    discard();
}

void output_file::discard() noexcept
{
    // A negative _fd means commit has taken over, leaving nothing to remove.
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
        ::unlink(_temp.c_str());
    }
}

void output_file::commit(const char* close_error)
{
    _stream.flush();
    bool ok = _stream.good() && ::fsync(_fd) == 0;
    int fd = _fd;
    // Cleared before the close, so the destructor cannot close the descriptor twice.
    _fd = -1;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = std::rename(_temp.c_str(), _path.c_str()) == 0;
    if (!ok) {
        ::unlink(_temp.c_str());
        throw std::runtime_error(close_error);
    }
}

} // namespace vorn::convert
