/*
 * Hides typed input and reads lines from a descriptor byte by byte. The echo object and the
 * readers are independent, so hiding a password takes an echo object that stays alive across the
 * read.
 */
#include "vorn/console-echo.hh"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace vorn {

console_echo_off::console_echo_off(int fd) : _fd(fd)
{
    if (::isatty(fd) && ::tcgetattr(fd, &_old) == 0) {
        termios t = _old;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // True only if the change took effect, so the destructor restores nothing on a pipe or
        // file.
        _on = ::tcsetattr(fd, TCSAFLUSH, &t) == 0;
    }
}

console_echo_off::~console_echo_off()
{
    if (_on)
        ::tcsetattr(_fd, TCSAFLUSH, &_old);
}

bool read_console_line(int fd, std::string& line)
{
    line.clear();
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category());
        // An unterminated last line still counts: "ab" then end of input returns true, immediate
        // end returns false.
        if (n == 0)
            return any;
        any = true;
        if (c == '\n')
            return true;
        if (c != '\r')
            line += c;
    }
}

std::string read_password_line(int fd)
{
    std::string text;
    try {
        if (!read_console_line(fd, text))
            throw std::runtime_error("unable to read password: end of input");
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("unable to read password: ") +
                                 std::strerror(e.code().value()));
    }
    return text;
}

} // namespace vorn
