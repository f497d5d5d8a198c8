// vorn-gather's command line: [-b|--bind host:port] [-d|--dir dir], --help, --version.
#pragma once

#include "gather/server.hh"

#include <optional>
#include <ostream>
#include <string_view>

namespace vorn {

class cli_helper;

namespace gather_cli {

void print_usage(std::ostream& out, const char* prog);
void print_version(std::ostream& out);
// Splits host:port at the last ':'. Throws reported_error ("wrong HOST:PORT", "empty HOST",
// "empty PORT") or std::runtime_error from the port check.
void parse_bind(std::string_view v, gather_server::args& a);
// The server's arguments, or nothing after --help or --version (printed on out). Throws
// reported_error or std::runtime_error for a bad command line.
std::optional<gather_server::args> parse_options(cli_helper& helper, int argc, char** argv,
                                                 std::ostream& out);

} // namespace gather_cli
} // namespace vorn
