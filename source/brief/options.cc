/*
 * Turns the command line into a brief_options and runs the one mode it selects. parse_options
 * checks numbers and usage before any file is opened, and run_mode then loads the files and sends
 * results to out. Errors leave both as exceptions, so the caller decides on message and exit
 * status.
 */
#include "brief/options.hh"

#include "brief/dist.hh"
#include "brief/f1s.hh"
#include "brief/stats.hh"
#include "vorn/cli.hh"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <ostream>

namespace vorn::brief {

namespace {

// The values lie above the character range, so they cannot clash with the '?' and ':' that
// getopt_long returns for errors.
enum : int {
    opt_dist = 1100,
    opt_f1score = 1102,
    opt_help = 1104,
    opt_sparsity = 1115,
    opt_version = 1118
};

// With a null flag pointer getopt_long returns the last field. The optional value of --dist must
// be attached, as in --dist=5; in "--dist 5" the 5 is taken as a file. The zero row ends the
// table.
const option long_options[] = {
    {"sparsity", required_argument, nullptr, opt_sparsity},
    {"f1score", required_argument, nullptr, opt_f1score},
    {"dist", optional_argument, nullptr, opt_dist},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

} // namespace

double parse_radius(const char* text)
{
    char* end;
    // strtod sets errno on a range error but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    double v = std::strtod(text, &end);
    // Catches text without a number, trailing characters as in "5um", and range errors such as
    // "1e999".
    if (end == text || *end != '\0' || errno != 0)
        throw reported_error("failed to parse number");
    // Written as a negation so that "nan", which strtod accepts, is refused too.
    if (!(v > 0))
        throw reported_error("positive number expected for <r>");
    // "inf" parses without an error and is above 0, so it needs a check of its own.
    if (!std::isfinite(v))
        throw reported_error("finite number expected for <r>");
    return v;
}

void print_usage(std::ostream& out, const char* prog)
{
    out << "usage: " << prog << " <swc-file> ...\n"
        << "       show summary statistics\n\n"
        << "   or: " << prog << " --help|--version\n"
        << "       display this help or version information, and exit\n\n"
        << "Show summary statistics.\n\n"
        << "Options:\n\n"
        << "   --sparsity <r>       Calculate sparsity histogram.\n"
        << "                        Density estimated in spheres with\n"
        << "                        radius <r>.\n\n"
        << "   --f1score <ref>      Calculate F1 score with <ref>.\n"
        << "Arguments:\n"
        << "   <swc-file>           Input file.\n\n";
    vorn::print_help_footer(out);
}

void print_version(std::ostream& out)
{
    vorn::print_version(out, "brief");
}

std::optional<brief_options> parse_options(cli_helper& helper, int argc, char** argv,
                                           std::ostream& out)
{
    brief_options opts;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' instead of '?', and no short
        // options are defined.
        int c = getopt_long(argc, argv, ":", long_options, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case opt_sparsity:
            opts.sparsity = parse_radius(optarg);
            break;
        case opt_f1score:
            opts.f1_ref = optarg;
            break;
        case opt_dist:
            opts.dist = true;
            if (optarg) {
                if (std::strcmp(optarg, "test") == 0)
                    opts.dist_test = true;
                else
                    opts.dist_step = parse_radius(optarg);
            }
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
    if (optind >= argc)
        throw reported_error("argument <swc-file> missing");
    for (int i = optind; i < argc; i++)
        opts.files.emplace_back(argv[i]);
    return opts;
}

// When several modes are given, --sparsity goes before --dist, and --dist before --f1score.
void run_mode(const brief_options& opts, std::ostream& out, std::ostream& err)
{
    if (opts.sparsity) {
        ArborData all;
        // All files go into one ArborData, and the histogram is computed once over it.
        for (auto& f : opts.files)
            load_swc(all, f);
        sparsity_result res = sparsity(all, *opts.sparsity);
        err << "max cnt: " << res.max_count << "\n" << std::flush;
        write_sparsity(all, res, out);
    } else if (opts.dist) {
        if (opts.dist_test)
            dist_test(out, err);
        else
            dist_all(opts.files, opts.dist_step, out, err);
    } else if (opts.f1_ref) {
        ArborData ref;
        load_swc(ref, *opts.f1_ref);
        aux_ptr ref_aux;
        for (auto& f : opts.files) {
            ArborData in;
            load_swc(in, f);
            // The first call builds the reference's data and later calls reuse it; each input
            // starts with none.
            ref_aux = f1score(ref, ref_aux, in, nullptr, out).first;
        }
    } else {
        for (auto& f : opts.files) {
            ArborData a;
            load_swc(a, f);
            // Flushing each row lets finished results appear even if a later file fails to load.
            out << fixed_text(cable_length(a), 2) << ' ' << f << '\n' << std::flush;
        }
    }
    // Buffered output can fail as late as this flush, so the stream is tested only afterwards.
    out.flush();
    if (!out)
        throw reported_error("failed to write output");
}

} // namespace vorn::brief
