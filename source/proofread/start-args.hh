// vorn-proofread's command line: the options, the repository address and its completion from
// the client configuration files.
#pragma once

#include "vorn/cli.hh"

#include <optional>
#include <ostream>
#include <string>

namespace vorn::proofread {

struct StartUp {
    bool done = false;                  // --help or --version printed: the program ends with 0
    std::optional<client_address> args; // absent: started without arguments (the login dialog)
    std::string certificate;            // "client.certificate": extra trusted certificates
};

void print_usage(std::ostream& out, const char* prog);

// Parses the command line and completes the address. Without any argument only the default
// configuration's "client.certificate" is read. Throws vorn::reported_error for a usage error
// and std::runtime_error for an address that does not parse.
StartUp parse_start_up(cli_helper& cli, int argc, char** argv);

} // namespace vorn::proofread
