/*
 * Turns argv into a SessionArgs in two steps. The getopt_long loop first stores each option as it
 * comes, with a repeated -d appending and the other options with a value overwriting. The words
 * left over are then read either as one repository file or as a list of SWC files, depending on
 * whether playback was set. Nothing is opened or loaded here: the files are merely tested for
 * existence, and the finished record goes to the Session.
 */
#include "show/session-args.hh"

#include "vorn/utility.hh"

#include <getopt.h>
#include <ostream>
#include <system_error>

namespace vorn::show {

namespace {

// Values above the range of a char, so that they cannot collide with an option letter in the
// switch of parse_args.
enum : int { opt_help = 1000, opt_version = 1001 };

// With a null flag pointer, getopt_long returns the last field, so "--diff x" and "-d x" reach the
// same case. The row of zeros ends the table.
const option long_options[] = {
    {"diff", required_argument, nullptr, 'd'},      {"image", required_argument, nullptr, 'i'},
    {"mesh", required_argument, nullptr, 'm'},      {"playback", no_argument, nullptr, 'p'},
    {"script", required_argument, nullptr, 's'},    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version}, {nullptr, 0, nullptr, 0},
};

// Going through char8_t makes the path constructor read the bytes as UTF-8, whatever narrow
// encoding the platform assumes for plain char.
std::filesystem::path utf8_path(const char* text)
{
    auto s = reinterpret_cast<const char8_t*>(text);
    return std::filesystem::path(std::u8string(s));
}

bool names_regular_file(const std::filesystem::path& p)
{
    std::error_code ec;
    // The error_code overload does not throw on a failed lookup but gives false, so a file that
    // cannot be examined is reported like a missing one.
    return std::filesystem::is_regular_file(p, ec);
}

} // namespace

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-d <swc0>]... <swc>...\n"
        << "       visualize SWC files\n\n"
        << "   or: " << prog << " { -p | --playback } <repo-file>\n"
        << "       play back reconstruction history\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Visualize reconstruction.\n\n"
        << "Options:\n"
        << "   -i, --image <cat>    Load image data from <cat>.\n"
        << "   -d, --diff <swc0>    Compare against <swc0>.\n"
        << "   -p, --playback       Enter playback mode.\n"
        << "   -s, --script <scr>   Run Lua script <scr>.\n\n"
        << "Arguments:\n"
        << "   <swc>                SWC files to show.\n"
        << "   <repo-file>          Repository file to play back.\n\n";
    print_help_footer(out);
}

std::optional<SessionArgs> parse_args(cli_helper& helper, int argc, char** argv, std::ostream& out)
{
    SessionArgs args;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    // Keeps getopt from printing its own messages; errors are left to report_bad_option.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing argument come back as ':' and an unknown option as
        // '?', so the default case can tell them apart.
        int c = getopt_long(argc, argv, ":d:i:ps:m:", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'd':
            if (!*optarg)
                throw reported_error("filename cannot be empty");
            args.diff_files.push_back(utf8_path(optarg));
            break;
        case 'i': {
            if (!*optarg)
                throw reported_error("image url empty");
            auto url = to_url_if_path(optarg);
            // An empty result means that the text was not converted, and it is then kept as typed.
            args.image_url = url.empty() ? std::string(optarg) : std::move(url);
            break;
        }
        case 'm':
            args.mesh_file = utf8_path(optarg);
            break;
        case 'p':
            args.playback = true;
            break;
        case 's':
            if (!*optarg)
                throw reported_error("script file empty");
            args.script_file = optarg;
            break;
        case opt_help:
            print_usage(out, argv[0]);
            return std::nullopt;
        case opt_version:
            print_version(out, "show");
            return std::nullopt;
        default:
            helper.report_bad_option(c, argc, argv);
        }
    }
    if (args.playback) {
        // getopt_long has moved the positional words behind the options by now: "a.swc -d b.swc
        // c.swc" leaves optind at 3, with a.swc and c.swc from there on.
        if (optind >= argc)
            throw reported_error("argument <repo-file> missing");
        if (optind + 1 < argc)
            throw reported_error("too many arguments");
        if (!test_file('f', argv[optind]))
            throw reported_error("non-existent <repo-file>");
        args.repo_file = argv[optind];
    } else {
        if (optind >= argc)
            throw reported_error("argument <swc> missing");
        for (int i = optind; i < argc; i++) {
            auto p = utf8_path(argv[i]);
            if (!names_regular_file(p))
                throw reported_error("non-existent <swc> file");
            args.swc_files.push_back(std::move(p));
        }
    }
    return args;
}

} // namespace vorn::show
