// Encoding a block of voxels as a WebM file with one VP9 video track, one frame per z-slice,
// every frame a key frame. 16-bit voxels are companded to 12-bit codes first, and such files
// carry the tag "Vorn16to12" = "1" so that readers expand them again.
#pragma once

#include "convert/compand.hh"
#include "convert/cube-enc-opts.hh"
#include "vorn/mem-file.hh"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace vorn::convert {

// Grows chroma to hold the neutral chroma row of a frame of width w (ceil(w/2) samples of 128,
// or of 2048 as 16-bit little-endian for 16-bit voxels), filling only the new part; returns its
// start.
template <class T>
unsigned char* neutral_chroma_row(std::vector<unsigned char>& chroma, std::uint64_t w);

// Encodes w × h × d voxels (x fastest, then y, then z) as one WebM file written to out. The
// 16-bit variant leaves the caller's voxels companded. With a filter command in opts the
// external encoder does the work instead. T is unsigned char or unsigned short. Throws
// std::runtime_error on a codec failure or when out fails.
template <class T>
void savewebm_vpx(std::ostream& out, T* voxels, std::vector<unsigned char>& chroma, std::uint64_t w,
                  std::uint64_t h, std::int64_t d, cube_enc_opts opts);

// The same into a new memory file.
template <class T>
mem_file savewebm_mem(T* voxels, std::uint32_t w, std::uint32_t h, std::uint32_t d,
                      cube_enc_opts opts);

// The text written as the files' writing application: "Vorn (libvpx-<version>)".
std::string writing_app();

} // namespace vorn::convert
