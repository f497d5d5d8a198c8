/*
 * Turns the command line into a trace_command and fills in the connection details for work on a
 * repository. parse_command_line first collects all options, then picks the mode and checks the
 * number of operands against it. complete_repository is a separate later step, meant for commands
 * whose first operand names a repository. Bad input is reported by throwing reported_error.
 */
#include "driver/options.hh"

#include "vorn/cli.hh"
#include "vorn/config.hh"
#include "vorn/utility.hh"

#include <cerrno>
#include <cstdlib>
#include <getopt.h>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace vorn::trace {

namespace {

// All values lie above the range of a character, so they cannot collide with the short options or
// with the ':' and '?' that getopt_long returns for errors.
enum : int {
    opt_maxiter = 1077,
    opt_sample = 1115,
    opt_train_resnet = 1116,
    opt_train_unet = 1416,
    opt_reset = 1114,
    opt_reset_all = 1082,
    opt_diff = 1100,
    opt_near = 1111,
    opt_distant = 1101,
    opt_benchmark = 1198,
    opt_import = 1273,
    opt_import_fin = 1270,
    opt_cube = 1599,
    opt_help = 1104,
    opt_version = 1118,
};

// An optional argument must be attached, as in -j8 or --jobs=8; in "-j 8" the 8 becomes an
// operand. The row of nulls ends the table for getopt_long.
const option long_options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"jobs", optional_argument, nullptr, 'j'},
    {"maxiter", required_argument, nullptr, opt_maxiter},
    {"evaluator", required_argument, nullptr, 'e'},
    {"evaluate", required_argument, nullptr, 'E'},
    {"sample", required_argument, nullptr, opt_sample},
    {"train-resnet", required_argument, nullptr, opt_train_resnet},
    {"train-unet", required_argument, nullptr, opt_train_unet},
    {"reset", no_argument, nullptr, opt_reset},
    {"reset-all", no_argument, nullptr, opt_reset_all},
    {"diff", required_argument, nullptr, opt_diff},
    {"near", required_argument, nullptr, opt_near},
    {"distant", required_argument, nullptr, opt_distant},
    {"benchmark", no_argument, nullptr, opt_benchmark},
    {"import", required_argument, nullptr, opt_import},
    {"import-fin", required_argument, nullptr, opt_import_fin},
    {"cube", required_argument, nullptr, opt_cube},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

std::uint32_t parse_u32(const char* text, const char* what)
{
    // strtoul reports overflow only through errno and does not clear it on success, so a stale
    // value would look like a failure. The separate limit matters where unsigned long has 64 bits:
    // 4294967295 passes and 4294967296 is refused.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xffff'ffffUL)
        throw reported_error(std::string("unable to parse ") + what);
    return static_cast<std::uint32_t>(v);
}

double parse_range(const char* text, const char* name)
{
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // The whole text has to be a number: empty text stops at its start, and "5um" stops at the u.
    if (errno != 0 || end == text || *end != '\0')
        throw reported_error(std::string("unable to parse '") + name + "'");
    return v;
}

void parse_resolution(const char* text, double (&r)[3])
{
    const char* p = text;
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        r[i] = std::strtod(p, &end);
        // For "0.5:0.5:2" the first two numbers must each end at a colon, and the next one is read
        // from just behind it.
        if (end == p || (i < 2 && *end != ':'))
            throw reported_error("unable to parse resolution x:y:z");
        p = end + 1;
    }
}

void apply_config_file(TracerOptions& a, const std::filesystem::path& path)
{
    apply_client_config_file(path, {a.host, a.port, a.user, a.password, a.certificate});
}

} // namespace

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " [-c <cfg-file>] <repo>\n"
        << "       trace the repository\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Automatic tracing.\n\n"
        << "Options:\n"
        << "   -c, --config <cfg-file> Load extra configuration file.\n\n"
        << "Arguments:\n"
        << "   <repo>               Upload to this repository.\n"
        << "                        :format: [[user@]host:port/]repo-id\n\n";
    print_help_footer(out);
}

// Returns nothing once help or version text has been written to out, which leaves the caller no
// command to run. Options act in the order given, so --help ends parsing before any later option
// is looked at.
std::optional<trace_command> parse_command_line(cli_helper& helper, int argc, char** argv,
                                                std::ostream& out)
{
    trace_command cmd;
    TracerOptions& a = cmd.options;
    bool cube = false;
    std::filesystem::path train_evaluator, train_detector;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    // getopt_long prints no messages of its own. The colon that starts the option string makes a
    // missing argument come back as ':' rather than '?', and both reach the default case.
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, ":c:e:E:j::", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'c':
            cmd.config = optarg;
            break;
        case 'j':
            // Without a number the thread count of the machine is used, which the standard library
            // may report as 0 when it is unknown.
            a.jobs = optarg ? parse_u32(optarg, "<jobs>") : std::thread::hardware_concurrency();
            break;
        case opt_maxiter:
            a.maxiter = parse_u32(optarg, "<miter>");
            if (a.maxiter == 0)
                throw reported_error("<miter> should be positive");
            break;
        case 'e':
            a.evaluator = optarg;
            break;
        case 'E':
            // Shares its field with -e, so the later of the two decides the path, while evaluate
            // stays set.
            a.evaluator = optarg;
            a.evaluate = true;
            break;
        case opt_sample:
            a.sample = optarg;
            break;
        case opt_train_resnet:
            train_evaluator = optarg;
            break;
        case opt_train_unet:
            train_detector = optarg;
            break;
        case opt_reset:
            a.reset = true;
            break;
        case opt_reset_all:
            a.reset = true;
            a.reset_all = true;
            break;
        case opt_diff:
            // The option may be repeated; each file name is appended in order.
            if (*optarg == '\0')
                throw reported_error("filename cannot be empty");
            a.diffs.emplace_back(optarg);
            break;
        case opt_near: {
            double v = parse_range(optarg, "range1");
            // The bound is compared with the other one as it stands now, so order counts: from a
            // range of 10 to 20, --near 60 --distant 40 passes, but the reverse fails because 40
            // is not below 20. The negated comparison also refuses NaN, which strtod accepts.
            if (!(v > a.range0))
                throw reported_error("requires 'range1' > 'range0'");
            a.range1 = v;
            break;
        }
        case opt_distant: {
            double v = parse_range(optarg, "range0");
            if (!(v < a.range1))
                throw reported_error("requires 'range0' < 'range1'");
            a.range0 = v;
            break;
        }
        case opt_benchmark:
            a.benchmark = true;
            break;
        case opt_import:
            a.import = optarg;
            break;
        case opt_import_fin:
            // The path goes into the same field as for --import; only the flag tells the two
            // apart.
            a.import = optarg;
            a.import_fin = true;
            break;
        case opt_cube:
            parse_resolution(optarg, cmd.resolution);
            cube = true;
            break;
        case opt_help:
            print_usage(out, argv[0]);
            return std::nullopt;
        case opt_version:
            print_version(out, "trace");
            return std::nullopt;
        default:
            helper.report_bad_option(c, argc, argv);
        }
    }
    // By default getopt_long moves operands behind the options, so they start at optind even when
    // the two were mixed.
    for (int i = optind; i < argc; ++i)
        cmd.args.emplace_back(argv[i]);
    const std::size_t n = cmd.args.size();
    // The tests run in a fixed order, whatever the order of the options: evaluator training wins
    // over detector training, and both win over a cube. Training takes one or more operands and
    // sets no upper limit.
    if (!train_evaluator.empty()) {
        if (n == 0)
            throw reported_error("argument <samp> missing");
        cmd.what = trace_command::mode::train_evaluator;
        cmd.train_path = train_evaluator;
        return cmd;
    }
    if (!train_detector.empty()) {
        if (n == 0)
            throw reported_error("argument <data> missing");
        cmd.what = trace_command::mode::train_detector;
        cmd.train_path = train_detector;
        return cmd;
    }
    if (cube) {
        // Needs exactly two operands, the image to read and the SWC file to write.
        cmd.what = trace_command::mode::cube;
        if (n < 1)
            throw reported_error("argument <cube> missing");
        if (n < 2)
            throw reported_error("argument <swc-out> missing");
        if (n > 2)
            throw reported_error("too many arguments");
        return cmd;
    }
    // No special mode was asked for, so what keeps its default and the one operand is the
    // repository.
    if (n < 1)
        throw reported_error("argument <repo> missing");
    if (n > 1)
        throw reported_error("too many arguments");
    return cmd;
}

void complete_repository(trace_command& cmd)
{
    TracerOptions& a = cmd.options;
    // Throws std::out_of_range when there is no operand. In the cube and training modes the first
    // operand is not a repository, so this is only for the default mode.
    parse_repo(cmd.args.at(0), a.user, a.host, a.port, a.repo);
    if (!cmd.config.empty())
        apply_config_file(a, cmd.config);
    // The default file is consulted only when the operand and the given file leave one of these
    // fields unset. A missing password is enough to trigger it, though the final check is passed
    // only host, port and user.
    if (a.host.empty() || a.port == 0 || a.user.empty() || a.password.empty())
        if (const auto def = regular_default_client_config(); !def.empty())
            apply_config_file(a, def);
    require_client_address(a.host, a.port, a.user);
}

} // namespace vorn::trace
