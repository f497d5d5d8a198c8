// The conversion service for a work directory prepared from an image-loader plug-in.
#pragma once

#include "convert/server-args.hh"

#include <cstdint>
#include <filesystem>

namespace vorn::convert {

// Loads the plug-in the state names and runs the conversion until a stop signal ends it, as
// the TIFF runner does; cubes use the encoder's defaults. A failed step ends the run as an
// exception with its message, after the pool has been joined.
void resume_conversion_plugin(const std::filesystem::path& workdir, unsigned jobs,
                              std::uint64_t cache_bytes, const ServerArgs& server);

} // namespace vorn::convert
