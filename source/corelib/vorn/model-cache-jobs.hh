// The thread-pool work of a client's model cache: loading a snapshot into the client model
// (and keeping a large downloaded one), and writing the client model back as the cache file.
#pragma once

#include "vorn/edge-model.hh"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <streambuf>

namespace vorn {

// Snapshots above this many bytes are kept in the cache when downloaded.
inline constexpr std::uint64_t cache_threshold = 0x1000000;

// Loads one model-state record from sb into the empty model's pending layer and returns its
// commit number; 0 when it does not fit, and then the pending layer is emptied again. A
// snapshot that failed to decode throws std::runtime_error, also with the pending layer emptied.
// When keep_as is given (a downloaded snapshot) and the record took more than cache_threshold
// bytes, the record's bytes are written there as the cache file; a failed write is only
// reported on the debug stream.
std::uint64_t load_snapshot(edge_model& m, std::streambuf& sb,
                            const std::filesystem::path* keep_as);

// Writes the committed layer of m as the cache file at path, with the commit number that
// commit_number() gives under the same reader that copies the layer (0: no record can describe
// that model; nothing is written). The record is checked first by loading it into a scratch
// model and comparing that with the copy. Holds a reader of m only while it copies the
// committed layer, and takes no other guard of m meanwhile; false (nothing written) when the
// number is 0 or the check fails. Throws what writing the file throws.
bool dump_model_cache(edge_model& m, const std::function<std::uint32_t()>& commit_number,
                      const std::filesystem::path& path);

} // namespace vorn
