// Test hooks of the repository archive.
#pragma once

#include <chrono>
#include <cstddef>

namespace vorn::archive_testing {

// The map size that archives opened from now on start with, so that tests can make the map fill
// up without writing gigabytes. Returns the former value.
std::size_t set_initial_map_size(std::size_t bytes);

// How long a growing map waits for open reading states to let go (10 s by default). Returns the
// former value.
std::chrono::milliseconds set_remap_patience(std::chrono::milliseconds patience);

} // namespace vorn::archive_testing
