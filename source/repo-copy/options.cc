#include "repo-copy/options.hh"

#include "vorn/ascii-tables.hh"
#include "vorn/cli.hh"

#include <string_view>
#include <unistd.h>

namespace vorn::repo_copy {

std::uint32_t parse_num(const char* text)
{
    // Only digits are a number here (no sign, no blanks); none at all is 0.
    std::uint32_t v = 0;
    if (*text && !parse_decimal(std::string_view(text), v))
        throw reported_error("Wrong value for option `-n'");
    return v;
}

std::optional<copy_options> parse_options(int argc, char** argv)
{
    copy_options opts;
    optind = 0; // full re-initialisation, so that the parser can run more than once
    opterr = 0;
    for (;;) {
        int c = getopt(argc, argv, ":n:h");
        if (c == -1)
            break;
        if (c == 'h')
            return std::nullopt;
        if (c == 'n')
            opts.num = parse_num(optarg);
        // Anything else (an unknown option, -n without its value) is skipped.
    }
    if (argc - optind != 2)
        throw reported_error("Wrong number of arguments");
    opts.db_in = argv[optind];
    opts.db_out = argv[optind + 1];
    return opts;
}

} // namespace vorn::repo_copy
