/*
 * Turns argv into a StartUp: getopt_long collects the options, then the single remaining argument
 * goes to complete_client_address together with the configuration path. Help and version return
 * early with done set, so they need no repository. A wrong number of arguments is thrown as an
 * error, not returned.
 */
#include "proofread/start-args.hh"

#include <getopt.h>
#include <iostream>

namespace vorn::proofread {

namespace {

// The offset lifts these above any character code, so they cannot collide with a short option: 'h'
// gives 1104 in ASCII.
enum : int { opt_help = 1000 + 'h', opt_version = 1000 + 'v' };

const option long_options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

} // namespace

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-c <cfg-file>] <repo>\n"
        << "       proofread the repository\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Proofread tracing results.\n\n"
        << "Options:\n"
        << "   -c, --config <cfg-file> Load extra configuration file.\n\n"
        << "Arguments:\n"
        << "   <repo>               Proofread this repository.\n"
        << "                        :format: [[user@]host:port/]repo-id\n\n";
    print_help_footer(out);
}

StartUp parse_start_up(cli_helper& cli, int argc, char** argv)
{
    StartUp out;
    if (argc <= 1) {
        // Only the certificate, for the connection the login dialog will ask for.
        out.certificate = default_client_certificate();
        return out;
    }
    std::string config;
    // Silences getopt's own messages. With the leading colon in the option string, a missing value
    // returns ':' and an unknown option '?'; both reach the default branch.
    opterr = 0;
    optind = 1;
    for (;;) {
        const int c = getopt_long(argc, argv, ":c:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            config = optarg;
            break;
        case opt_help:
            print_usage(std::cout, argv[0]);
            out.done = true;
            return out;
        case opt_version:
            print_version(std::cout, "proofread");
            out.done = true;
            return out;
        default:
            cli.report_bad_option(c, argc, argv);
        }
    }
    // optind now indexes the first non-option: for "prog -c a.cfg repo" argc is 4 and optind 3, so
    // n is 1.
    const int n = argc - optind;
    if (n < 1)
        throw reported_error("argument <repo> missing");
    if (n > 1)
        throw reported_error("too many arguments");
    out.args = complete_client_address(argv[optind], config, out.certificate);
    return out;
}

} // namespace vorn::proofread
