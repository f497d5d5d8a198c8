// The command line of vorn-convert: the conversion of a slice stack, its continuation, the
// single-file modes and the encoder options.
#pragma once

#include "convert/cube-enc-opts.hh"
#include "convert/prepare-args.hh"
#include "convert/server-args.hh"
#include "vorn/cli.hh"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vorn::convert {

enum class convert_mode { none, compress, to_nrrd, compare, to_tiled, hash, convert, resume };

struct convert_options {
    convert_mode mode = convert_mode::none;
    cube_enc_opts enc;
    std::uint32_t tile_w = 0, tile_h = 0; // the request of --to-tiled[=W[:H]]
    std::vector<std::string> args;        // the positional arguments

    // A conversion (new or continued).
    std::filesystem::path workdir;              // empty: the current directory
    std::filesystem::path config;               // empty: no configuration file
    int jobs = 1;                               // 0: the hardware threads
    double buffer_gib = 0;                      // the slice cache budget
    std::optional<std::filesystem::path> tiled; // keep tiled copies (empty: beside the input)
    std::optional<std::string> input_list;      // -i
    bool yes = false;                           // -Y
    PrepareArgs prep;
    ServerArgs server;
    std::uint64_t buffer_bytes = 0; // buffer_gib in bytes, set by check_conversion
};

// Reads the options; empty after --help or --version (their text written to out). Throws
// reported_error for a usage error, also for a missing positional argument of a single-file
// mode. A conversion is checked further by check_conversion.
std::optional<convert_options> parse_options(cli_helper& helper, int argc, char** argv,
                                             std::ostream& out);

// The checks and completions of a conversion, in order: the resolution, the input list, the
// input files (a new conversion only), the repository argument, the configuration file, the
// upload target, the jobs, the work directory and the cache budget. Throws reported_error.
void check_conversion(convert_options& opts);

// Reads an unsigned decimal number as strtoul does into value; false when no digit is read.
bool parse_uint(const char* text, int& value);

// Reads up to three numbers "X[:Y[:Z]]" as strtoul does; returns how many were read. A number
// not read leaves its variable unchanged.
int parse_uint3(const char* text, std::uint32_t& x, std::uint32_t& y, std::uint32_t& z);

} // namespace vorn::convert
