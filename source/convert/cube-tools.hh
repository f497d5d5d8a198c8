// The single-cube tools of vorn-convert: compress a cube file into a WebM file, rewrite any cube
// file as a gzip-compressed NRRD file, and print the histogram of the voxel-wise differences of
// two cube files.
#pragma once

#include "convert/cube-enc-opts.hh"
#include "vorn/cube.hh"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace vorn::convert {

// Reads a cube file (loader chosen by the name's extension) into buffer, resized to exactly its
// voxels when too small. Only uint8 and uint16 are accepted. Throws std::runtime_error "Cannot
// read file: <path>", "Cannot get image type: <path>", "Only 8/16 bit unsigned images
// supported.", "Voxel type not supported", "Failed to alloc cube memory"; the core's errors
// (an unopenable file, a corrupt one) keep their types.
cube_type load_cube_file(std::vector<char>& buffer, const char* path, std::uint64_t& w,
                         std::uint64_t& h, std::uint64_t& d);

// Encodes the cube file input into the WebM file output. The output is written to a temporary
// file beside it and renamed over it only after a checked close, so a failure leaves no partial
// file and an old output untouched.
void compress_cube(const char* input, const char* output, cube_enc_opts opts,
                   std::vector<char>& buffer, std::vector<unsigned char>& chroma);

// Rewrites a cube file of any supported voxel type as a gzip-compressed NRRD file, again through
// a temporary file renamed after a checked close.
void cube_to_nrrd(const char* input, const char* output);

// Prints the histogram of second minus first to out, one "<label> <count>" line per bin in use.
// The cubes must agree in voxel type and sizes ("cubes differ in type or size", before any
// output).
void compare_cubes(const char* first, const char* second, std::ostream& out);

// The histogram of b - a over n voxels: low 8 bits (256 bins) or low 16 bits (65536 bins, bins
// above 30000 labelled as negative numbers).
template <class T>
void print_diff_histogram(const T* a, const T* b, std::uint64_t n, std::ostream& out);

} // namespace vorn::convert
