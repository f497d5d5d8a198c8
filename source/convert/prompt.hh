// The questions vorn-convert asks on the console before a conversion runs.
#pragma once

#include "convert/server-args.hh"

#include <iosfwd>
#include <string>

namespace vorn::convert {

// Writes "Continue? [Y/N]: " on err and reads a line from fd until one starts with Y, y, N or
// n; true for yes. The end of the input, or a failed read, answers no. The lines are read byte
// by byte, so a password typed after the answer stays in the input.
bool ask_continue(int fd, std::ostream& err);

// Asks for the account's password, "<user>@<host>:<port>'s password: " on err, with the echo of
// the terminal fd switched off, and reads it from fd. Throws std::runtime_error "unable to read
// password: ..." when the input fails or ends.
std::string ask_password(int fd, std::ostream& err, const ServerArgs& server);

} // namespace vorn::convert
