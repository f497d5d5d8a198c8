// The command line of vorn-brief and the choice of its mode.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vorn {
class cli_helper;
}

namespace vorn::brief {

struct brief_options {
    std::optional<double> sparsity; // --sparsity <r>
    std::optional<std::string> f1_ref;
    bool dist = false;
    bool dist_test = false;
    double dist_step = 1.0 / 0.0; // --dist without a value: no resampling
    std::vector<std::string> files;
};

// Parses the options in order. Prints the usage or version text on out and returns nothing for
// --help and --version. Throws reported_error for every usage error.
std::optional<brief_options> parse_options(cli_helper& helper, int argc, char** argv,
                                           std::ostream& out);

// A radius of --sparsity or a step of --dist: the whole text a number, positive and finite.
// Throws reported_error "failed to parse number", "positive number expected for <r>" or
// "finite number expected for <r>".
double parse_radius(const char* text);

// Runs the chosen mode over the files; every failure is thrown.
void run_mode(const brief_options& opts, std::ostream& out, std::ostream& err);

void print_usage(std::ostream& out, const char* prog);
void print_version(std::ostream& out);

} // namespace vorn::brief
