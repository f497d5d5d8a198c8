// Encoding a cube through an external encoder command: the cube goes to the command's standard
// input as a raw NRRD file, and the command answers with a line holding the byte count N and
// then exactly N bytes, the encoded file.
#pragma once

#include "convert/cube-enc-opts.hh"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace vorn::convert {

// The command's words: the filter text split without a shell, followed by "--cq-level=N",
// "--cpu-used=N", "--threads=N" and "--passes=N" for the options that are present.
std::vector<std::string> filter_command(const cube_enc_opts& opts);

// Runs the command of opts.filter for w × h × d voxels (16-bit ones as they are, not companded)
// and writes its answer to out. Throws std::runtime_error: "failed to launch", "error read chk",
// "error parse chk", "error write file", "error read", "error validate chk", "retcode nonzero",
// or the NRRD writer's "Failed to write header." / "Failed to write body." when the command
// stops reading. No process of the command outlives the call.
template <class T>
void savewebm_filter(std::ostream& out, const T* voxels, std::uint32_t w, std::uint32_t h,
                     std::int32_t d, const cube_enc_opts& opts);

} // namespace vorn::convert
