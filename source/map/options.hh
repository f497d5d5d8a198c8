// The command line of vorn-map.
#pragma once

#include "map/job-data.hh"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
class cli_helper;
}

namespace vorn::map {

struct map_options {
    std::optional<std::string> pattern;
    std::vector<filter_fn> filters;
    std::vector<std::string> inputs;
};

// Parses the options in order. Prints the usage or version text on out and returns nothing for
// --help and --version. Throws reported_error for every usage error ("argument <swc-file>
// missing", "nothing to do", bad option values and the option reports of cli_helper).
std::optional<map_options> parse_options(cli_helper& helper, int argc, char** argv,
                                         std::ostream& out);

// The two numbers of --decimate <d>:<h>, both checked to be greater than 0.
std::pair<double, double> parse_decimate(const char* text);

void print_usage(std::ostream& out, const char* prog);
void print_version(std::ostream& out);

} // namespace vorn::map
