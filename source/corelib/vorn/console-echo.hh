// Switches a terminal's echo off while a password is typed.
#pragma once

#include <string>
#include <termios.h>

namespace vorn {

// The echo of the terminal fd is off while this lives (nothing happens when fd is no terminal).
class console_echo_off {
public:
    explicit console_echo_off(int fd);
    ~console_echo_off();
    console_echo_off(const console_echo_off&) = delete;
    console_echo_off& operator=(const console_echo_off&) = delete;

private:
    int _fd;
    termios _old{};
    bool _on = false;
};

// Reads one line from fd, byte by byte so that nothing after the line is taken from the
// descriptor; the line feed ends it and carriage returns are dropped. False when the input ends
// before any byte. Throws std::system_error when a read fails.
bool read_console_line(int fd, std::string& line);

// Reads one line of a typed password from fd, byte by byte so that nothing after the line is
// taken from the descriptor; the line feed ends it and carriage returns are dropped. Throws
// std::runtime_error "unable to read password: " with the system's reason, or with "end of
// input" when the input ends before any byte.
std::string read_password_line(int fd);

} // namespace vorn
