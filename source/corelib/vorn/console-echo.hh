// Switches a terminal's echo off while a password is typed.
#pragma once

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

} // namespace vorn
