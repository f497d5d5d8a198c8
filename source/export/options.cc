/*
 * Turns the command line into export_args. Options are read first and only recorded, then the
 * positional arguments are counted and the repository argument is split into its parts. The
 * configuration file comes after that, and the check for host, port and user comes last, once both
 * sources have been read.
 */
#include "export/options.hh"

#include "vorn/cli.hh"
#include "vorn/config.hh"

#include <cerrno>
#include <cstdlib>
#include <getopt.h>
#include <ostream>
#include <stdexcept>
#include <string_view>

namespace vorn::exporter {

namespace {

// Values beyond the range of a char, so that a long option without a letter cannot be mistaken for
// a short one.
enum : int { opt_help = 1104, opt_raw = 1114, opt_version = 1118 };

const option long_options[] = {
    {"config", required_argument, nullptr, 'c'},    {"split", no_argument, nullptr, 's'},
    {"raw", no_argument, nullptr, opt_raw},         {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version}, {nullptr, 0, nullptr, 0},
};

} // namespace

std::uint32_t parse_count(const char* text)
{
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // The whole text has to be a number: "12x" stops at the x and is refused. The upper bound
    // keeps the cast below from cutting off bits.
    if (errno != 0 || *end != '\0' || v > 0xffff'ffffUL)
        throw reported_error("unable to parse <num>");
    // An empty text also ends here, since strtoul gives 0 with end already at the terminator.
    if (v == 0)
        throw reported_error("<num> should be positive");
    return static_cast<std::uint32_t>(v);
}

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-c <cfg-file>] <repo> { <swc-file> | -s <dir> }\n"
        << "       export the repository\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Export repository.\n\n"
        << "Options:\n"
        << "   -n           <num>   Export exactly <num> commits.\n"
        << "   -s, --split  <dir>   Split and write to directory <dir>.\n"
        << "   -c, --config <cfg-file> Load extra configuration file.\n\n"
        << "Arguments:\n"
        << "   <repo>               Export this repository.\n"
        << "                        :format: [[user@]host:port/]repo-id\n"
        << "   <swc-file>           Write to this file.\n\n";
    vorn::print_help_footer(out);
}

void print_version(std::ostream& out)
{
    // The qualified name picks the two-argument function of the outer namespace, which this one
    // hides.
    vorn::print_version(out, "export");
}

std::optional<export_args> parse_command_line(cli_helper& helper, int argc, char** argv,
                                              std::ostream& out)
{
    export_args a;
    std::optional<std::string> config;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    // getopt prints no messages of its own; bad options go to the helper below.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing option argument come back as ':' instead of '?'; both
        // reach the default case.
        int c = getopt_long(argc, argv, ":c:n:sz", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            // Only remembered here, so a repeated -c replaces the earlier one and a --help further
            // on leaves the file unread.
            config = optarg;
            break;
        case 'n':
            a.count = parse_count(optarg);
            break;
        case 's':
            // The flag takes no argument: the directory is the second positional argument, stored
            // in output like a file name.
            a.split = true;
            break;
        case 'z':
            a.gzip = true;
            break;
        case opt_raw:
            a.raw = true;
            break;
        case opt_help:
            // Returns at once, so a bad option before --help is still reported, while one after it
            // is not seen.
            print_usage(out, argv[0]);
            return std::nullopt;
        case opt_version:
            print_version(out);
            return std::nullopt;
        default:
            helper.report_bad_option(c, argc, argv);
        }
    }
    // getopt_long has moved the positional arguments behind the options, unless POSIXLY_CORRECT is
    // set, and optind is the first of them.
    int npos = argc - optind;
    if (npos < 1)
        throw reported_error("argument <repo> missing");
    if (npos > 2)
        throw reported_error("too many arguments");
    parse_repo(argv[optind], a.user, a.host, a.port, a.repo);
    if (npos < 2) {
        // With both --split and --raw given, the message for the directory wins.
        if (a.split)
            throw reported_error("argument <dir> missing");
        if (a.raw)
            throw reported_error("argument <raw-file> missing");
        throw reported_error("argument <swc-file> missing");
    }
    a.output = argv[optind + 1];
    // Runs after parse_repo, so the fields handed over already hold what the repository argument
    // gave.
    if (config)
        apply_client_config_file(*config, {a.host, a.port, a.user, a.password, a.certificate});
    require_client_address(a.host, a.port, a.user);
    return a;
}

} // namespace vorn::exporter
