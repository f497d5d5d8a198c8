/*
 * Both questions flush their prompt before blocking on the read from fd.
 */
#include "convert/prompt.hh"

#include "vorn/console-echo.hh"

#include <ostream>
#include <string>
#include <system_error>

namespace vorn::convert {

bool ask_continue(int fd, std::ostream& err)
{
    for (;;) {
        err << "Continue? [Y/N]: " << std::flush;
        std::string line;
        try {
            if (!read_console_line(fd, line))
                return false;
        } catch (const std::system_error&) {
            return false;
        }
        // An empty line, or one starting with another character such as a space, asks the question
        // again.
        if (!line.empty()) {
            if (line[0] == 'Y' || line[0] == 'y')
                return true;
            if (line[0] == 'N' || line[0] == 'n')
                return false;
        }
    }
}

std::string ask_password(int fd, std::ostream& err, const ServerArgs& server)
{
    console_echo_off quiet(fd);
    err << server.user << "@" << server.host << ":" << server.port << "'s password: " << std::flush;
    try {
        std::string line = read_password_line(fd);
        // With echo off the user's Enter does not move the cursor, so the line is ended here and
        // on failure.
        err << std::endl;
        return line;
    } catch (...) {
        err << std::endl;
        throw;
    }
}

} // namespace vorn::convert
