#include "vorn/console-echo.hh"

#include <unistd.h>

namespace vorn {

console_echo_off::console_echo_off(int fd) : _fd(fd)
{
    if (::isatty(fd) && ::tcgetattr(fd, &_old) == 0) {
        termios t = _old;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        _on = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
}

console_echo_off::~console_echo_off()
{
    if (_on)
        ::tcsetattr(_fd, TCSAFLUSH, &_old);
}

} // namespace vorn
