// The command line of vorn-convert: the single-cube modes and the encoder options.
#pragma once

#include "convert/cube-enc-opts.hh"
#include "vorn/cli.hh"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vorn::convert {

enum class convert_mode { none, compress, to_nrrd, compare, to_tiled, hash };

struct convert_options {
    convert_mode mode = convert_mode::none;
    cube_enc_opts enc;
    std::uint32_t tile_w = 0, tile_h = 0; // the request of --to-tiled[=W[:H]]
    std::vector<std::string> args;        // the positional arguments
};

// Reads the options; empty after --help or --version (their text written to out). Throws
// reported_error for a usage error, also for a missing positional argument of the mode.
std::optional<convert_options> parse_options(cli_helper& helper, int argc, char** argv,
                                             std::ostream& out);

// Reads an unsigned decimal number as strtoul does into value; false when no digit is read.
bool parse_uint(const char* text, int& value);

} // namespace vorn::convert
