/*
 * Turns the command line into the server's arguments, or answers a help or version request on the
 * given stream. The option loop fills one args object, handing the bind address to parse_bind.
 * Malformed addresses and leftover operands end in a reported_error.
 */
#include "gather/options.hh"

#include "vorn/cli.hh"
#include "vorn/config.hh"

#include <getopt.h>

namespace vorn::gather_cli {

namespace {

// Values beyond the range of a character, so these long-only options cannot collide with a short
// option's letter.
enum : int { opt_help = 1104, opt_version = 1118 };

const option long_options[] = {
    {"bind", required_argument, nullptr, 'b'},
    {"dir", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

} // namespace

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-b <host:port>] [-d <dir>]\n"
        << "       start the server\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Server for distributed tracing.\n\n"
        << "Options:\n"
        << "   -b, --bind <host:port> Bind to this address.\n"
        << "   -d, --dir  <dir>     Directory for configuration files and tracing results.\n\n";
    vorn::print_help_footer(out);
}

void print_version(std::ostream& out)
{
    vorn::print_version(out, "gather");
}

void parse_bind(std::string_view v, gather_server::args& a)
{
    // Splitting at the last colon lets the host contain colons: "[::1]:8080" gives host "[::1]",
    // brackets kept, and port "8080".
    std::size_t colon = v.rfind(':');
    if (colon == std::string_view::npos)
        throw reported_error("wrong HOST:PORT");
    if (colon == 0)
        throw reported_error("empty HOST");
    if (colon + 1 == v.size())
        throw reported_error("empty PORT");
    std::string_view port = v.substr(colon + 1);
    a.port = parse_port(port.data(), port.size());
    a.host = std::string(v.substr(0, colon));
}

// An empty result means that help or version text was written and there is nothing to start;
// options after that one are not examined.
std::optional<gather_server::args> parse_options(cli_helper& helper, int argc, char** argv,
                                                 std::ostream& out)
{
    gather_server::args a;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    opterr = 0;
    for (;;) {
        // The leading colon makes getopt_long return ':' for a missing argument and '?' for an
        // unknown option.
        int c = ::getopt_long(argc, argv, ":b:d:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'b':
            parse_bind(optarg, a);
            break;
        case 'd':
            a.dir = optarg;
            break;
        case opt_help:
            print_usage(out, argv[0]);
            return std::nullopt;
        case opt_version:
            print_version(out);
            return std::nullopt;
        default:
            helper.report_bad_option(c, argc, argv);
        }
    }
    // getopt_long has left optind at the first operand, and this command line takes none.
    if (optind < argc)
        throw reported_error("too many arguments");
    return a;
}

} // namespace vorn::gather_cli
