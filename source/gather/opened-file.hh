// A file about to be sent as an HTTPS answer: opened once, so that its tag, its size and the
// bytes sent all come from the same file, and so that a stored file is opened beneath its
// directory like every other access to it.
#pragma once

#include "gather/env.hh"
#include "gather/root-cache.hh"
#include "gather/unique-fd.hh"

#include <string>
#include <sys/stat.h>

namespace vorn::gather_http {

struct opened_file {
    gather_fs::unique_fd fd; // open for reading, or empty
    int error = 0;           // why fd is empty; ENOENT for a missing file
    struct stat st {};       // the file's status, when have_status
    bool have_status = false;

    // Whether the file is there, readable or not.
    bool present() const noexcept { return fd || have_status; }
};

// A file of the document root, reached by its path as the operator laid it out.
opened_file open_for_answer(const std::string& path);
// A stored file, beneath its directory (taken from roots) with no symbolic link followed. A link
// planted on the way, or in the file's place, counts as a missing file (ENOENT) and has no
// status.
opened_file open_for_answer(const gather_env::stored_file& f, gather_fs::root_cache& roots);

} // namespace vorn::gather_http
