// Starts a module's program detached from the start window.
#pragma once

#include <string>

namespace vorn {

// Starts the program at path (a full path: no search path is consulted, no shell is involved)
// with no arguments and the caller's environment, in a session and process group of its own,
// with no signal blocked or ignored and no descriptor beyond 0, 1 and 2 inherited. The child is
// not waited for. Gives 0, or the error number that kept the program from starting (a missing
// file, a file without execute permission, one the system cannot run).
int spawn_detached(const std::string& path);

} // namespace vorn
