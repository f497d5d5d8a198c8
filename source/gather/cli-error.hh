// The error of the server's start-up configuration (the data directory, the certificate and the
// key). It is only a message, thrown by value; main prints it as "error: " and the message.
#pragma once

#include <string>

namespace vorn {

struct CliErrorMsg {
    std::string msg;
};

} // namespace vorn
