// Evaluator training samples: one compressed 48 × 48 × 16 float patch with a signed label, the
// sample file that holds a set of them (format in docs/formats/sample-file.md) and the
// compression of float patches.
#pragma once

#include "trace/float-buffer.hh"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace vorn::trace {

struct Sample {
    std::vector<char> data; // one gzip member that inflates to the patch's little-endian floats
    std::int32_t label = 0;
};

// Writes the set; true. Throws std::runtime_error "failed to write" when the stream fails.
bool save_samples(const std::vector<Sample>& samples, std::ostream& out);

// Reads one set into samples (replacing its contents) and leaves the stream right after it, so
// that sets written one after another are read one at a time; an empty stream is an empty set.
// Returns true. Throws std::runtime_error "failed to read" on a read error, "failed to read:
// truncated sample file" when the input ends inside the set or a number is malformed, and
// std::logic_error "adsf" when the stream cannot be moved back to the end of the set.
bool load_samples(std::vector<Sample>& samples, std::istream& in);

// One gzip member (level 5, 15-bit window, memory level 9, filtered strategy) of the bytes.
std::vector<char> compress_floats(const float* data, std::size_t byte_count);

// Inflates the sample into [buf, buf + byte_count); true exactly when it inflates to that many
// bytes. A corrupt or cut-off stream throws std::system_error (I/O-stream category, code 1).
bool decompress_floats(float* buf, std::size_t byte_count, const Sample& sample);

} // namespace vorn::trace
