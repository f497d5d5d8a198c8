#include "repo-copy/options.hh"

#include "vorn/cli.hh"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace vorn::repo_copy {

std::uint32_t parse_num(const char* text)
{
    // strtoul would take a sign or leading blanks; only digits are a number here.
    for (const char* p = text; *p; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            throw reported_error("Wrong value for option `-n'");
    if (!*text)
        return 0;
    errno = 0;
    char* end;
    unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xffff'ffffUL)
        throw reported_error("Wrong value for option `-n'");
    return static_cast<std::uint32_t>(v);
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
