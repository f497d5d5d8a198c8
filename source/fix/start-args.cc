/*
 * Turns the command line into a StartUp value. Options are read first, since the repository
 * argument is completed with the configuration file they may name. Help and version requests print
 * at once and return with done set, while a wrong number of arguments or a missing data file is
 * thrown as reported_error.
 */
#include "fix/start-args.hh"

#include "vorn/config.hh"
#include "vorn/utility.hh"

#include <exception>
#include <getopt.h>
#include <iostream>

namespace vorn::fix {

namespace {

// Adding 1000 puts these codes above the range of a character (help is 1104), so they cannot
// collide with a short option.
enum : int { opt_help = 1000 + 'h', opt_version = 1000 + 'v' };

const option long_options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"data", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

} // namespace

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-c <cfg-file>] [-d <data>] <repo>\n"
        << "       edit the repository\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Manually edit tracing results.\n\n"
        << "Options:\n"
        << "   -c, --config <cfg-file> Load extra configuration file.\n"
        << "   -d, --data   <data>     Imaging data to use.\n\n"
        << "Arguments:\n"
        << "   <repo>               Upload to this repository.\n"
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

    std::string config, data;
    bool data_given = false;
    // getopt keeps its state in globals: its own messages are switched off, and scanning starts at
    // the first argument even if it ran before.
    opterr = 0;
    optind = 1;
    for (;;) {
        // The leading colon makes a missing option value come back as ':' instead of '?', so the
        // two errors can be told apart in the default branch.
        const int c = getopt_long(argc, argv, ":c:d:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            config = optarg;
            break;
        case 'd':
            data = optarg;
            data_given = true;
            break;
        case opt_help:
            print_usage(std::cout, argv[0]);
            out.done = true;
            return out;
        case opt_version:
            print_version(std::cout, "fix");
            out.done = true;
            return out;
        default:
            cli.report_bad_option(c, argc, argv);
        }
    }
    // getopt_long leaves optind at the first argument that is not an option; exactly one must
    // remain.
    const int n = argc - optind;
    if (n < 1)
        throw reported_error("argument <repo> missing");
    if (n > 1)
        throw reported_error("too many arguments");

    client_address ca = complete_client_address(argv[optind], config, out.certificate);
    SessionArgs a;
    a.user = std::move(ca.user);
    a.password = std::move(ca.password);
    a.host = std::move(ca.host);
    a.port = ca.port;
    a.repo = std::move(ca.repo);
    a.config_path = config;
    a.data_path = data;
    // Checked only if the option was given, as the data file is optional.
    if (data_given && !test_file('f', data.c_str()))
        throw reported_error("non-existent <data>");
    out.args = std::move(a);
    return out;
}

} // namespace vorn::fix
