// A frozen memory file holding a copy of some bytes (a request body, an encoded delta).
#pragma once

#include "vorn/mem-file.hh"

#include <string_view>

namespace vorn {

// Throws std::bad_alloc.
mem_file copy_to_mem_file(std::string_view bytes);

} // namespace vorn
