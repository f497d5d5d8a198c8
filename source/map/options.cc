/*
 * Turns the argument vector into a map_options value, or prints help or version text and returns
 * nothing. Each filter option is checked when it is met and becomes a closure appended to the
 * filter list, so filters later run in command-line order and may repeat. A repeated output
 * pattern replaces the former one. The arguments left after the options become the inputs, and at
 * least one is required.
 */
#include "map/options.hh"

#include "map/decimate.hh"
#include "map/xform.hh"
#include "vorn/cli.hh"

#include <cerrno>
#include <cstdlib>
#include <getopt.h>
#include <ostream>

namespace vorn::map {

namespace {

// Values above the range of a char, so that these long-only options can't collide with the letters
// getopt_long returns for the short ones.
enum : int { opt_decimate = 1100, opt_help = 1104, opt_version = 1118 };

const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"xform", required_argument, nullptr, 'x'},
    {"decimate", required_argument, nullptr, opt_decimate},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// Both numbers must use up their whole part of the text: "2.5:10" gives 2.5 and 10, while "2.5",
// ":10" and "2.5:10x" are refused. errno is cleared first because strtod reports a value out of
// range, such as 1e999, only there.
std::pair<double, double> parse_decimate(const char* text)
{
    char* end;
    errno = 0;
    double d = std::strtod(text, &end);
    bool ok = end != text && *end == ':' && errno == 0;
    double h = 0;
    if (ok) {
        const char* hs = end + 1;
        h = std::strtod(hs, &end);
        ok = end != hs && *end == '\0' && errno == 0;
    }
    if (!ok)
        throw reported_error("failed to parse <d>:<h>");
    // Written as a negated comparison so that NaN, which strtod accepts, is refused too.
    if (!(d > 0))
        throw reported_error("need positive <d>");
    if (!(h > 0))
        throw reported_error("need positive <h>");
    return {d, h};
}

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-o <pat>] <swc-file> ...\n"
        << "       transform SWC files\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Transform SWC files.\n\n"
        << "Options:\n\n"
        << "   -o, --output <pat>   Output file pattern. Rules:\n"
        << "                          %%: %\n"
        << "                          %n: <filename>\n"
        << "                          %p: <parent path>\n"
        << "                          %s: <stem>\n"
        << "                          %e: <extension>\n"
        << "                        Use uppercase to allow empty.\n"
        << "   -x, --xform <cmd>    Run <cmd> to transform coordinates.\n"
        << "   --decimate <d>:<h>   Reduce number of nodes.\n"
        << "Arguments:\n"
        << "   <swc-file>           Input file.\n\n";
    vorn::print_help_footer(out);
}

void print_version(std::ostream& out)
{
    vorn::print_version(out, "map");
}

std::optional<map_options> parse_options(cli_helper& helper, int argc, char** argv,
                                         std::ostream& out)
{
    map_options opts;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    opterr = 0;
    for (;;) {
        // The leading colon makes getopt_long return ':' for a missing argument and '?' for an
        // unknown option, and both reach the default case.
        int c = getopt_long(argc, argv, ":x:o:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'o':
            if (!*optarg)
                throw reported_error("empty <pattern>");
            opts.pattern = optarg;
            break;
        case 'x': {
            std::string cmd = optarg;
            // The command is captured by value, because the filter runs long after this local
            // string is gone.
            opts.filters.push_back(
                [cmd](std::vector<JobData>& jobs) { return filter_xform(cmd, jobs); });
            break;
        }
        case opt_decimate: {
            auto [d, h] = parse_decimate(optarg);
            opts.filters.push_back(
                [d, h](std::vector<JobData>& jobs) { return filter_decimate(d, h, jobs); });
            break;
        }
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
    if (optind >= argc)
        throw reported_error("argument <swc-file> missing");
    for (int i = optind; i < argc; i++)
        opts.inputs.emplace_back(argv[i]);
    return opts;
}

} // namespace vorn::map
