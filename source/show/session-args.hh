// The parsed command line of vorn-show and its parser.
#pragma once

#include "vorn/cli.hh"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vorn::show {

struct SessionArgs {
    std::vector<std::filesystem::path> swc_files;  // the positional files (not in playback mode)
    std::vector<std::filesystem::path> diff_files; // every -d file, in order
    std::string image_url;                         // -i, the last one
    std::filesystem::path mesh_file;               // -m, the last one
    std::string repo_file;                         // the one positional argument of -p
    std::string script_file;                       // -s, the last one
    bool playback = false;                         // -p
};

// Parses vorn-show's command line. --help and --version print their text to out and give no
// record; every usage error is thrown as vorn::reported_error. Options may stand anywhere among
// the files; -d, -i and -s are checked as they are read, so the first failing one decides, and the
// positional arguments are checked afterwards in order.
std::optional<SessionArgs> parse_args(cli_helper& helper, int argc, char** argv, std::ostream& out);

void print_usage(std::ostream& out, const char* prog);

} // namespace vorn::show
