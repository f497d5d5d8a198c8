// The command line and configuration of vorn-export.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace vorn {
class cli_helper;
}

namespace vorn::exporter {

struct export_args {
    std::string user;
    std::string password;
    std::string host;
    std::uint16_t port = 0;
    std::string repo;
    std::string output;
    std::uint32_t count = 0; // 0: -n not given
    bool split = false;
    bool raw = false;
    bool gzip = false;
    // A PEM file of extra trusted certificates for the server ("client.certificate").
    std::string certificate;
};

// Parses options, the two positional arguments and the configuration file of -c, and checks
// that host, port and user are known. Prints the usage or version text on out and returns
// nothing for --help and --version. Every usage error is thrown as an exception whose what()
// is the message.
std::optional<export_args> parse_command_line(cli_helper& helper, int argc, char** argv,
                                              std::ostream& out);

// The value of -n: "unable to parse <num>", "<num> should be positive".
std::uint32_t parse_count(const char* text);

void print_usage(std::ostream& out, const char* prog);
void print_version(std::ostream& out);

} // namespace vorn::exporter
