// The server's limit of open files: every connection and every open archive takes descriptors,
// and the soft limit a shell hands down (often 1024) is far below what the system allows.
#pragma once

#include <ostream>

namespace vorn::gather_limits {

// Raises the soft limit of open files to the hard limit (to the kernel's own ceiling when the
// hard limit is unlimited). When that fails, writes one line saying so on err; the server then
// runs with the limit it has.
void raise_file_limit(std::ostream& err);

} // namespace vorn::gather_limits
