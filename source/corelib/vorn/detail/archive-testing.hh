// Test hook of the repository archive: the map size that archives opened from now on start with,
// so that tests can make the map fill up without writing gigabytes. Returns the former value.
#pragma once

#include <cstddef>

namespace vorn::archive_testing {

std::size_t set_initial_map_size(std::size_t bytes);

} // namespace vorn::archive_testing
